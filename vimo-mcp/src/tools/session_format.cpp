// Texts of the session tools: the table, cut names and cleaned terminal output.
#include <algorithm>

#include "tools/session_support.hpp"
#include "vimo/text.hpp"

namespace vimo::mcp::tools::sessions {

namespace {

const Row kHeader = {"Grid", "Engine", "Status", "Project", "Team", "Agent", "Name", "ID"};

constexpr char kEsc = '\x1b';

bool is_digit_or_semicolon(char c) { return (c >= '0' && c <= '9') || c == ';'; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Length of "ESC [ [0-9;]* final" at s[i] (final chosen by `is_final`, `question` allowing
// one "?" first), or 0.
template <typename Final>
size_t csi_length(std::string_view s, size_t i, bool question, Final is_final) {
  size_t j = i + 2;
  if (j > s.size() || s[i + 1] != '[') return 0;
  if (question && j < s.size() && s[j] == '?') ++j;
  while (j < s.size() && is_digit_or_semicolon(s[j])) ++j;
  return j < s.size() && is_final(s[j]) ? j + 1 - i : 0;
}

// "ESC ] ... BEL" or "ESC ] ... ESC \", the first terminator on the same line, or 0.
size_t osc_length(std::string_view s, size_t i) {
  if (i + 1 >= s.size() || s[i + 1] != ']') return 0;
  for (size_t j = i + 2; j < s.size() && s[j] != '\n'; ++j) {
    if (s[j] == '\x07') return j + 1 - i;
    if (s[j] == kEsc && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
  }
  return 0;
}

// The escape sequence at s[i] (an ESC), its alternatives tried in order; 0 when none.
size_t escape_length(std::string_view s, size_t i) {
  if (const size_t n = csi_length(s, i, false, is_ascii_letter)) return n;
  if (const size_t n = osc_length(s, i)) return n;
  if (i + 2 < s.size() && (s[i + 1] == '(' || s[i + 1] == ')') &&
      std::string_view("AB012").find(s[i + 2]) != std::string_view::npos)
    return 3;
  if (i + 1 < s.size() && (s[i + 1] == '>' || s[i + 1] == '=' || s[i + 1] == '<')) return 2;
  return csi_length(s, i, true, [](char c) { return c == 'h' || c == 'l' || c == 'm'; });
}

}  // namespace

std::string format_row(const std::array<size_t, kColumns>& widths, const Row& cells) {
  std::string out;
  for (size_t i = 0; i < kColumns; ++i) {
    if (i) out += " | ";
    out += cells[i];
    const size_t chars = text::char_count(cells[i]);
    if (chars < widths[i]) out.append(widths[i] - chars, ' ');
  }
  return out;
}

std::string session_table(const std::vector<Row>& rows) {
  std::array<size_t, kColumns> widths{};
  for (size_t i = 0; i < kColumns; ++i) {
    widths[i] = kHeader[i].size();
    for (const Row& row : rows) widths[i] = std::max(widths[i], row[i].size());
  }
  Row separator;
  for (size_t i = 0; i < kColumns; ++i) separator[i] = std::string(widths[i], '-');
  std::string out = format_row(widths, kHeader) + "\n" + format_row(widths, separator);
  for (const Row& row : rows) out += "\n" + format_row(widths, row);
  return out;
}

std::string_view prefix_within_bytes(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = 0;
  while (end < s.size()) {
    const size_t len = std::max<size_t>(text::utf8_sequence_length(s, end), 1);
    if (end + len > max) break;
    end += len;
  }
  return s.substr(0, end);
}

std::string truncate_ellipsis(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  return std::string(prefix_within_bytes(s, max - 3)) + "...";
}

std::string strip_ansi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t esc = s.find(kEsc, i);
    if (esc == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, esc - i));
    const size_t n = escape_length(s, esc);
    if (n == 0) out += kEsc;
    i = esc + std::max<size_t>(n, 1);
  }
  return out;
}

std::string tail_lines(std::string_view s, uint64_t tail) {
  if (tail == 0) return "";
  // Walk back over `tail` line feeds; the pieces after the tail-th one from the end remain.
  size_t start = s.size();
  for (uint64_t kept = 0; kept < tail; ++kept) {
    const size_t lf = start == 0 ? std::string_view::npos : s.rfind('\n', start - 1);
    if (lf == std::string_view::npos) return std::string(s);
    if (kept + 1 == tail) return std::string(s.substr(lf + 1));
    start = lf;
  }
  return std::string(s);
}

}  // namespace vimo::mcp::tools::sessions
