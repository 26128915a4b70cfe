#include "relay_report.hpp"

#include <vector>

#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

namespace {

constexpr size_t kMaxLines = 80;
constexpr size_t kMaxChars = 2800;
constexpr std::string_view kClippedLines = "[clipped earlier lines]";
constexpr std::string_view kClippedOutput = "[clipped earlier output]\n";
constexpr std::string_view kNoOutput = "(no visible output)";

constexpr char32_t kEsc = 0x1b;
constexpr char32_t kBel = 0x07;
constexpr char32_t kC1St = 0x9c;

enum class Mode {
  Text,
  Escape,        // after ESC
  EscapeTail,    // ESC with intermediates, waiting for the final byte
  Csi,           // control sequence, up to its final byte
  Osc,           // operating system command, up to BEL or ST
  String,        // DCS, SOS, PM, APC, up to ST (ESC backslash, or its C1 form)
};

bool is_kept_control(char32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

bool is_control(char32_t c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f); }

// The mode an 8-bit C1 introducer opens, or Text for any other C1 control (dropped).
Mode c1_mode(char32_t c) {
  switch (c) {
    case 0x9b: return Mode::Csi;
    case 0x9d: return Mode::Osc;
    case 0x90: case 0x98: case 0x9e: case 0x9f: return Mode::String;
    default: return Mode::Text;
  }
}

Mode after_escape(char32_t c) {
  switch (c) {
    case '[': return Mode::Csi;
    case ']': return Mode::Osc;
    case 'P': case 'X': case '^': case '_': return Mode::String;
    default: return c >= 0x20 && c <= 0x2f ? Mode::EscapeTail : Mode::Text;
  }
}

}  // namespace

std::string strip_terminal_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Mode mode = Mode::Text;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = text::next_char(text, pos);
    switch (mode) {
      case Mode::Text:
        if (c == kEsc) mode = Mode::Escape;
        else if (c >= 0x80 && c <= 0x9f) mode = c1_mode(c);
        else if (!is_control(c) || is_kept_control(c)) out.append(text.substr(start, pos - start));
        break;
      case Mode::Escape:
        // A control inside an escape is dropped; another ESC starts over.
        if (c == kEsc || is_control(c)) break;
        if (c > 0x7e) {
          // No escape continues with a non-ASCII character: the escape is void, the text stays.
          mode = Mode::Text;
          out.append(text.substr(start, pos - start));
          break;
        }
        mode = after_escape(c);
        break;
      case Mode::EscapeTail:
        if (c == kEsc) mode = Mode::Escape;
        else if (c >= 0x30 && c <= 0x7e) mode = Mode::Text;
        else if (!is_control(c) && !(c >= 0x20 && c <= 0x2f)) {
          mode = Mode::Text;
          out.append(text.substr(start, pos - start));
        }
        break;
      case Mode::Csi:
        if (c == kEsc) mode = Mode::Escape;
        else if (c >= 0x40 && c <= 0x7e) mode = Mode::Text;
        else if (c > 0x7f && !is_control(c)) {
          // Not part of any control sequence: the sequence is broken, the text stays.
          mode = Mode::Text;
          out.append(text.substr(start, pos - start));
        }
        break;
      case Mode::Osc:
      case Mode::String:
        // An ESC ends the string; with "\\" after it, that pair is the terminator.
        if (c == kEsc) mode = Mode::Escape;
        else if (c == kC1St || (mode == Mode::Osc && c == kBel)) mode = Mode::Text;
        break;
    }
  }
  return out;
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
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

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
  if (text::char_count(joined) > kMaxChars) joined = std::string(kClippedOutput) + std::string(last_chars(joined, kMaxChars));
  if (is_blank(joined)) return std::string(kNoOutput);
  return joined;
}

std::string relay_report(std::string_view executioner_id, std::string_view status, std::string_view output) {
  return "[advisor-relay]\nexecutioner: " + std::string(executioner_id) + "\nstatus: " + std::string(status) +
         "\noutput:\n" + clip_relay_output(strip_terminal_controls(output));
}

}  // namespace vimo::runtime::daemon
