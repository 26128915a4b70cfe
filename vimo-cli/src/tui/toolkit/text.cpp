/*
 * Flattens styled lines to plain strings, measures them, and builds styled text from raw strings
 * whose escape sequences are stripped first.
 */
#include "vimo/tui/toolkit/text.hpp"

#include "vimo/core/escape_stream.hpp"
#include "vimo/tui/toolkit/buffer.hpp"

namespace vimo::cli::tui::toolkit {

std::string Line::plain() const {
  std::string out;
  for (const auto& s : spans) out += s.content;
  return out;
}

size_t Line::width() const {
  size_t w = 0;
  for (const auto& s : spans) w += display_width(s.content);
  return w;
}

Text Text::raw(std::string_view s, Style style) {
  Text t;
  if (s.empty()) return t;
  const std::string clean = strip_escape_sequences(s);
  std::string_view rest = clean;
  // A final line feed adds no empty line: "a\n" gives one line, while "a\n\nb" gives three, the
  // middle one empty.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view piece = rest.substr(0, nl);
    t.lines.emplace_back(std::string(piece), style);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return t;
}

std::string strip_escape_sequences(std::string_view s) {
  return core::escapes::strip(core::escapes::Policy::Console, s);
}

}  // namespace vimo::cli::tui::toolkit
