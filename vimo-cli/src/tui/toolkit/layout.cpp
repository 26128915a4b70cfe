/*
 * Divides an area into consecutive rectangles along one direction, one for each constraint and in
 * the same order. The first pass sizes lengths and percentages and adds up the minimums, the
 * second shares the remaining space among the Min entries, and the last places the results.
 * Without a Min entry, leftover space stays unused at the end.
 */
#include "vimo/tui/toolkit/layout.hpp"

#include <algorithm>

namespace vimo::cli::tui::toolkit {

std::vector<Rect> split(Rect area, Direction direction, const std::vector<Constraint>& constraints) {
  const uint32_t total = direction == Direction::Vertical ? area.height : area.width;
  std::vector<uint32_t> size(constraints.size(), 0);
  uint32_t fixed = 0, mins = 0, min_count = 0;
  for (size_t i = 0; i < constraints.size(); ++i) {
    const auto& c = constraints[i];
    switch (c.kind) {
      case Constraint::Kind::Length: size[i] = c.value; fixed += c.value; break;
      case Constraint::Kind::Percentage:
        // Adding 50 rounds to the nearest cell: 50 percent of 25 gives 13.
        size[i] = (total * std::min<uint32_t>(c.value, 100) + 50) / 100;
        fixed += size[i];
        break;
      case Constraint::Kind::Min: size[i] = c.value; mins += c.value; ++min_count; break;
    }
  }
  // Min areas share what the fixed areas leave, at least their minimum when it fits.
  if (min_count > 0) {
    const uint32_t left = total > fixed ? total - fixed : 0;
    const uint32_t extra = left > mins ? left - mins : 0;
    uint32_t k = 0;
    for (size_t i = 0; i < constraints.size(); ++i) {
      if (constraints[i].kind != Constraint::Kind::Min) continue;
      // With 17 cells left and two minimums of 5, the extra 7 is shared as 4 and 3, giving 9 and
      // 8. With only 6 left for minimums 5 and 10, they shrink in proportion to 2 and 4.
      uint32_t s = left >= mins ? constraints[i].value + extra / min_count + (k < extra % min_count ? 1 : 0)
                                : (left * constraints[i].value) / std::max<uint32_t>(mins, 1);
      size[i] = s;
      ++k;
    }
  }
  std::vector<Rect> out;
  out.reserve(constraints.size());
  uint32_t pos = 0;
  for (uint32_t s : size) {
    // Lengths 6, 6 and 2 in a total of 10 become 6, 4 and 0, so nothing passes the area's end.
    const uint32_t take = std::min(s, total - pos);
    if (direction == Direction::Vertical)
      out.push_back(Rect{area.x, uint16_t(area.y + pos), area.width, uint16_t(take)});
    else
      out.push_back(Rect{uint16_t(area.x + pos), area.y, uint16_t(take), area.height});
    pos += take;
  }
  return out;
}

}  // namespace vimo::cli::tui::toolkit
