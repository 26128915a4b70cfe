// Texts of the session tools: the table, cut names and cleaned terminal output.
#include <algorithm>

#include "tools/session_support.hpp"
#include "vimo/core/escape_stream.hpp"
#include "vimo/text.hpp"

namespace vimo::mcp::tools::sessions {

namespace {

// file_row and runtime_row fill their cells by position in this same order, so a column moved here
// has to move there too.
const Row kHeader = {"Grid", "Engine", "Status", "Project", "Team", "Agent", "Name", "ID"};

}  // namespace

std::string format_row(const std::array<size_t, kColumns>& widths, const Row& cells) {
  std::string out;
  for (size_t i = 0; i < kColumns; ++i) {
    if (i) out += " | ";
    out += cells[i];
    const size_t chars = text::char_count(cells[i]);
    // The comparison guards the subtraction: a cell wider than its column would otherwise wrap
    // round to a huge padding.
    if (chars < widths[i]) out.append(widths[i] - chars, ' ');
  }
  return out;
}

std::string session_table(const std::vector<Row>& rows) {
  std::array<size_t, kColumns> widths{};
  for (size_t i = 0; i < kColumns; ++i) {
    // Starts from the header, so a column is at least as wide as its title even when all its cells
    // are shorter.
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
    // At least one byte is taken, so the loop moves on even where no valid sequence starts. "aé"
    // with max 2 takes "a", then stops because "é" would make 3 bytes.
    const size_t len = std::max<size_t>(text::utf8_sequence_length(s, end), 1);
    if (end + len > max) break;
    end += len;
  }
  return s.substr(0, end);
}

std::string truncate_ellipsis(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // Needs max to be at least 3, as the subtraction is unsigned. With max 50 a name of 51 ASCII
  // letters becomes its first 47 and "...".
  return std::string(prefix_within_bytes(s, max - 3)) + "...";
}

std::string strip_ansi(std::string_view s) { return core::escapes::strip(core::escapes::Policy::Read, s); }

std::string tail_lines(std::string_view s, uint64_t tail) {
  if (tail == 0) return "";
  // A final line feed ends the last line; it does not start one more.
  size_t start = s.ends_with('\n') ? s.size() - 1 : s.size();
  // Steps back one line feed per line kept. For "a\nb\nc\n" and tail 2, start goes from 5 to 3 to
  // 1, and the result is "b\nc\n". Running out of line feeds returns the whole text, so a huge
  // tail is fine.
  for (uint64_t kept = 0; kept < tail; ++kept) {
    const size_t lf = start == 0 ? std::string_view::npos : s.rfind('\n', start - 1);
    if (lf == std::string_view::npos) return std::string(s);
    start = lf;
  }
  return std::string(s.substr(start + 1));
}

}  // namespace vimo::mcp::tools::sessions
