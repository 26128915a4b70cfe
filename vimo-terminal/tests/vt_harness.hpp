#pragma once
// A grid with its parser, fed like a session's reader feeds it.
#include <string>
#include <string_view>
#include <vector>

#include "vimo/core/grid.hpp"
#include "vimo/core/parser.hpp"
#include "vimo/core/performer.hpp"

namespace vimo::core::test_support {

struct Screen {
  Screen(uint16_t cols, uint16_t rows) : grid(cols, rows) {}

  Screen& feed(std::string_view bytes) {
    performer::GridPerformer performer(grid, events);
    parser.advance(performer, bytes);
    return *this;
  }
  std::string line(uint16_t row) const;
  // Every row, trimmed, joined by "|".
  std::string text() const;
  std::vector<std::string> titles() const;
  size_t bells() const;

  grid::Grid grid;
  parser::Parser parser;
  std::vector<performer::PerformerEvent> events;
};

}  // namespace vimo::core::test_support
