/*
 * Reduces raw terminal output to a short plain-text block with a fixed header. The output is
 * stripped of terminal controls first and clipped after, so escape sequences neither use up the
 * limits nor get cut in half by them. Clipping evens out line endings, drops blank edge lines,
 * then limits lines and finally characters, keeping the newest text each time.
 */
#include "relay_report.hpp"

#include <vector>

#include "vimo/core/escape_stream.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

namespace {

constexpr size_t kMaxLines = 80;
constexpr size_t kMaxChars = 2800;
constexpr std::string_view kClippedLines = "[clipped earlier lines]";
constexpr std::string_view kClippedOutput = "[clipped earlier output]\n";
constexpr std::string_view kNoOutput = "(no visible output)";

}  // namespace

std::string strip_terminal_controls(std::string_view text) {
  return core::escapes::strip(core::escapes::Policy::Relay, text);
}

namespace {

std::string normalise_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    // A lone carriage return ends a line too: "a\r\nb" and "a\rb" both become "a\nb".
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// The views point into `text`, which must outlive them. There is always at least one line: ""
// gives one empty line, and "a\n" gives "a" and an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// The last `count` characters of valid UTF-8.
std::string_view last_chars(std::string_view s, size_t count) {
  const size_t total = text::char_count(s);
  if (total <= count) return s;
  size_t pos = 0;
  // Walks whole characters from the front, so the cut never splits a UTF-8 sequence: of 5
  // characters with `count` 3, two are skipped.
  for (size_t skipped = 0; skipped < total - count; ++skipped) text::next_char(s, pos);
  return s.substr(pos);
}

}  // namespace

std::string clip_relay_output(std::string_view raw) {
  const std::string text = normalise_line_endings(raw);
  std::vector<std::string_view> lines = split_lines(text);
  size_t first = 0;
  size_t last = lines.size();
  while (first < last && is_blank(lines[first])) ++first;
  while (last > first && is_blank(lines[last - 1])) --last;

  std::string joined;
  // Counted after the blank edges are gone. With 100 lines left, `first` moves on by 20 and the
  // marker comes on top of the 80 kept.
  if (last - first > kMaxLines) {
    joined = kClippedLines;
    first = last - kMaxLines;
    for (size_t i = first; i < last; ++i) (joined += '\n') += lines[i];
  } else {
    for (size_t i = first; i < last; ++i) {
      if (i > first) joined += '\n';
      joined += lines[i];
    }
  }
  // The line marker counts here and, standing in front, is the first to be cut. The output marker
  // is added after the cut, so the result can exceed kMaxChars by its length.
  if (text::char_count(joined) > kMaxChars) joined = std::string(kClippedOutput) + std::string(last_chars(joined, kMaxChars));
  if (is_blank(joined)) return std::string(kNoOutput);
  return joined;
}

std::string relay_report(std::string_view executioner_id, std::string_view status, std::string_view output) {
  return "[advisor-relay]\nexecutioner: " + std::string(executioner_id) + "\nstatus: " + std::string(status) +
         "\noutput:\n" + clip_relay_output(strip_terminal_controls(output));
}

}  // namespace vimo::runtime::daemon
