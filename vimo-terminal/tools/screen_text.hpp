#pragma once
// Test-side helpers: the text of a grid row and a parsed numeric option.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "vimo/core/grid.hpp"
#include "vimo/text.hpp"

namespace vimo::core::tools {

// The row's characters (right halves of wide characters skipped), trailing blanks removed.
inline std::string row_text(const grid::Grid& grid, uint16_t row) {
  std::string out;
  for (uint16_t c = 0; c < grid.cols; ++c) grid::append_cell_text(out, grid.cell(row, c), grid);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

inline std::optional<unsigned long> parse_number(const char* s, unsigned long max) {
  if (!s || !*s) return std::nullopt;
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (*end || v > max || s[0] == '-') return std::nullopt;
  return v;
}

}  // namespace vimo::core::tools
