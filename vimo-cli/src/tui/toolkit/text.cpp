#include "vimo/tui/toolkit/text.hpp"

#include "vimo/tui/toolkit/buffer.hpp"

namespace vimo::toolkit {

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
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view piece = rest.substr(0, nl);
    t.lines.emplace_back(std::string(piece), style);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return t;
}

namespace {

constexpr unsigned char kEsc = 0x1B;

// Index after a string ended by BEL (when allowed) or ST (ESC "\" or the 8-bit 0x9C);
// an unterminated string runs to the end.
size_t skip_string(std::string_view s, size_t i, bool bel_ends) {
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (bel_ends && c == 0x07) return i + 1;
    if (c == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9C) return i + 2;
    ++i;
  }
  return i;
}

// Index after a CSI body that starts at i: parameters, intermediates, one final byte.
size_t skip_csi(std::string_view s, size_t i) {
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7E) return i + 1;
    if (c < 0x20 || c > 0x7E) return i;  // broken sequence: stop before the odd byte
    ++i;
  }
  return i;
}

}  // namespace

std::string strip_escape_sequences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t esc = s.find_first_of("\x1b\xc2", i);
    if (esc == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, esc - i));
    i = esc;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xC2) {
      // 8-bit C1 introducers, written in UTF-8.
      const auto n = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      if (n == 0x9B) i = skip_csi(s, i + 2);
      else if (n == 0x9D) i = skip_string(s, i + 2, true);
      else if (n == 0x90 || n == 0x98 || n == 0x9E || n == 0x9F) i = skip_string(s, i + 2, false);
      else {
        out.push_back(s[i]);
        ++i;
      }
      continue;
    }
    if (i + 1 >= s.size()) {
      ++i;
      break;
    }
    const char n = s[i + 1];
    switch (n) {
      case '[': i = skip_csi(s, i + 2); break;
      case ']': i = skip_string(s, i + 2, true); break;
      case 'P': case 'X': case '^': case '_': i = skip_string(s, i + 2, false); break;
      default: {
        // ESC, intermediates (0x20-0x2F), then one final byte.
        size_t j = i + 1;
        while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
        if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x30 && static_cast<unsigned char>(s[j]) <= 0x7E) ++j;
        i = j;
      }
    }
  }
  return out;
}

}  // namespace vimo::toolkit
