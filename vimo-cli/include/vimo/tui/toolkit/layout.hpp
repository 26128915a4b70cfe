#pragma once
// Constraint layout: splits a rectangle into rows or columns.
//
// Areas are placed from the start (top or left), without margins or spacing. A Length takes
// its cells, a Percentage its share of the whole (rounded to the nearest cell), a Min at
// least its cells plus whatever the others leave; space that no constraint takes stays
// empty after the last area. When the whole is too small, Min areas give up their cells
// first, then areas are cut from the end.
#include <cstdint>
#include <vector>

#include "vimo/tui/toolkit/buffer.hpp"

namespace vimo::cli::tui::toolkit {

enum class Direction { Vertical, Horizontal };

struct Constraint {
  enum class Kind { Length, Min, Percentage };
  Kind kind;
  uint16_t value;

  static Constraint length(uint16_t n) { return {Kind::Length, n}; }
  static Constraint min(uint16_t n) { return {Kind::Min, n}; }
  static Constraint percentage(uint16_t p) { return {Kind::Percentage, p}; }
};

std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints);

}  // namespace vimo::cli::tui::toolkit
