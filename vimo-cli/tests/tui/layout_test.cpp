/*
 * Runs split over a table of constraint lists and compares the start and size of the resulting
 * areas along the split direction. Expected starts count from zero, while the area itself begins
 * at (3, 2), so the loop subtracts that origin before comparing. The cross axis is checked to pass
 * through unchanged.
 */
#include <gtest/gtest.h>

#include "vimo/tui/toolkit/layout.hpp"

namespace {

using namespace vimo::cli::tui::toolkit;
using C = Constraint;

struct Case {
  const char* name;
  uint16_t total;
  Direction dir;
  std::vector<Constraint> constraints;
  std::vector<std::pair<uint16_t, uint16_t>> expected;  // (start, size) along the direction
};

// Integer division drops the remainder: 6 lanes get 16 % each and leave 4 % over, which the extra
// min(1) area takes when more is set. n must not be zero.
std::vector<Constraint> lanes(int n, bool more) {
  std::vector<Constraint> c(size_t(n), C::percentage(uint16_t(100 / n)));
  if (more) c.push_back(C::min(1));
  return c;
}

TEST(Layout, SplitsThePagesUse) {
  const auto V = Direction::Vertical, H = Direction::Horizontal;
  // Lengths are served before minimums: with 10 rows, 4 + 3 + 1 leaves 2 for min(8). With 6 rows
  // the minimum gets 0, the third area 2 and the last 0. Percentages round to nearest, so 58 % of
  // 80 is 46.4, giving 46, and the other area ends at the edge with 34.
  const std::vector<Case> cases = {
      {"frame", 30, V, {C::length(4), C::min(8), C::length(3), C::length(1)}, {{0, 4}, {4, 22}, {26, 3}, {29, 1}}},
      {"frame with popup", 30, V, {C::length(4), C::min(8), C::length(8), C::length(1)}, {{0, 4}, {4, 17}, {21, 8}, {29, 1}}},
      {"short: the body gives up its minimum", 10, V, {C::length(4), C::min(8), C::length(3), C::length(1)}, {{0, 4}, {4, 2}, {6, 3}, {9, 1}}},
      {"tiny: cut from the end", 6, V, {C::length(4), C::min(8), C::length(3), C::length(1)}, {{0, 4}, {4, 0}, {4, 2}, {6, 0}}},
      {"work 58/42", 100, H, {C::percentage(58), C::percentage(42)}, {{0, 58}, {58, 42}}},
      {"work 58/42 rounded", 80, H, {C::percentage(58), C::percentage(42)}, {{0, 46}, {46, 34}}},
      {"mux 34/66", 101, H, {C::percentage(34), C::percentage(66)}, {{0, 34}, {34, 67}}},
      {"halves of an odd width", 99, H, {C::percentage(50), C::percentage(50)}, {{0, 50}, {50, 49}}},
      {"six lanes leave 4 %", 100, H, lanes(6, false), {{0, 16}, {16, 16}, {32, 16}, {48, 16}, {64, 16}, {80, 16}}},
      {"seven lanes: More takes the rest", 100, H, lanes(6, true), {{0, 16}, {16, 16}, {32, 16}, {48, 16}, {64, 16}, {80, 16}, {96, 4}}},
      {"three lanes leave 1 %", 100, H, lanes(3, false), {{0, 33}, {33, 33}, {66, 33}}},
      {"one lane", 77, H, lanes(1, false), {{0, 77}}},
      {"lengths leave the rest empty", 20, H, {C::length(5), C::length(6)}, {{0, 5}, {5, 6}}},
      {"two minimums share the rest", 21, H, {C::min(2), C::length(5), C::min(2)}, {{0, 8}, {8, 5}, {13, 8}}},
  };
  for (const Case& c : cases) {
    const Rect area = c.dir == V ? Rect{3, 2, 50, c.total} : Rect{3, 2, c.total, 9};
    const auto rects = split(area, c.dir, c.constraints);
    // Must stop the test on a mismatch, since the loop below indexes expected by the position in
    // rects.
    ASSERT_EQ(rects.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < rects.size(); ++i) {
      const Rect& r = rects[i];
      if (c.dir == V) {
        EXPECT_EQ(std::make_pair(uint16_t(r.y - 2), r.height), c.expected[i]) << c.name << " area " << i;
        EXPECT_EQ(r.x, 3);
        EXPECT_EQ(r.width, 50);
      } else {
        EXPECT_EQ(std::make_pair(uint16_t(r.x - 3), r.width), c.expected[i]) << c.name << " area " << i;
        EXPECT_EQ(r.y, 2);
        EXPECT_EQ(r.height, 9);
      }
    }
  }
}

}  // namespace
