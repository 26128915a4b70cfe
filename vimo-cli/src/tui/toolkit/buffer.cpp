/*
 * Holds a grid of cells and writes styled text into it, with the width rules that the widgets
 * measure by. A character two columns wide sits in its left cell and leaves the right one with an
 * empty symbol, and a zero-width mark is appended to the cell of its base. display_width() and
 * last_character_start() ask the same joins_cell_before() as set_string(), so measuring and
 * drawing must change together.
 */
#include "vimo/tui/toolkit/buffer.hpp"

#include <algorithm>

#include "vimo/core/grid.hpp"
#include "vimo/text.hpp"

namespace vimo::cli::tui::toolkit {

using core::grid::joins_cell_before;
using core::grid::kZeroWidthJoiner;

Rect Rect::intersection(const Rect& o) const {
  const int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  // Right and bottom are exclusive: columns 0 to 5 and 3 to 13 meet in x 3, width 2.
  const int x1 = std::min(right(), o.right()), y1 = std::min(bottom(), o.bottom());
  if (x1 <= x0 || y1 <= y0) return Rect{uint16_t(x0), uint16_t(y0), 0, 0};
  return Rect{uint16_t(x0), uint16_t(y0), uint16_t(x1 - x0), uint16_t(y1 - y0)};
}

int char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  // A tab counts as one column because set_string() draws it as one space.
  if (is_control(c)) return c == '\t' ? 1 : 0;
  return core::grid::char_width(c);
}

int symbol_width(std::string_view symbol) {
  if (symbol.empty()) return 0;
  size_t i = 0;
  // Only the first character counts, as marks after it share its cell. A symbol that is not empty
  // fills at least one column.
  return std::max(1, char_width(text::next_char(symbol, i)));
}

size_t display_width(std::string_view text) {
  size_t w = 0;
  bool joining = false;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      ++w;
      ++i;
      joining = false;
      continue;
    }
    const char32_t c = text::next_char(text, i);
    // Skipped without touching `joining`, just as set_string() skips it.
    if (is_control(c) && c != '\t') continue;
    const int cw = char_width(c);
    // Two wide emoji with a zero-width joiner between them measure 2, not 4: the joiner adds
    // nothing and lets the second one join the first.
    if (joins_cell_before(cw, joining && w > 0)) {
      joining = c == kZeroWidthJoiner && w > 0;
      continue;
    }
    joining = false;
    w += size_t(cw);
  }
  return w;
}

size_t last_character_start(std::string_view text) {
  // An ASCII byte always begins a character: the walk starts at the last one.
  size_t i = text.size();
  while (i > 0 && static_cast<unsigned char>(text[i - 1]) >= 0x80) --i;
  // Steps onto the ASCII byte itself, since marks after it may belong to it: for "ab" and an "e"
  // with a combining accent, the walk starts at the "e" and returns 2.
  if (i > 0) --i;
  size_t start = text.size();
  bool cell = false, joining = false;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t c = text::next_char(text, i);
    const bool control = is_control(c) && c != '\t';
    if (!control && cell && joins_cell_before(char_width(c), joining)) {
      joining = c == kZeroWidthJoiner;
      continue;
    }
    start = at;
    // A control character stands alone, so a mark after it has no cell to join and starts a
    // character of its own.
    cell = !control;
    joining = false;
  }
  return start;
}

Buffer::Buffer(Rect area) { resize(area); }

void Buffer::resize(Rect area) {
  area_ = area;
  // Old contents are dropped, not moved to the new area.
  cells_.assign(area.area(), Cell{});
}

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

uint16_t Buffer::set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                            uint16_t max_width) {
  // A start outside the area draws nothing and returns x. Otherwise the result is the column after
  // the last drawn character, where the next span can go on.
  if (y < area_.y || y >= area_.bottom() || x < area_.x || x >= area_.right()) return x;
  // Summed in 32 bits, because x plus a large max_width would wrap in uint16_t.
  const uint32_t limit = std::min<uint32_t>(area_.right(), uint32_t(x) + max_width);
  uint32_t col = x;
  // The cell that the last drawn character occupies, for zero-width marks, and whether that cell
  // ends in a zero-width joiner: then a wide character joins its cluster (a family emoji is one
  // two-cell picture, not three). A cell drawn just before, by another span, counts too: the
  // terminal gets the two in one run.
  int64_t last = -1;
  bool joining = false;
  if (x > area_.x) {
    uint16_t before = uint16_t(x - 1);
    // An empty symbol is the right half of a wide character, whose text is one cell further left.
    if (at(before, y).symbol.empty() && before > area_.x) --before;
    const std::string& symbol = at(before, y).symbol;
    if (symbol.ends_with("\u200D")) {
      last = before;
      joining = true;
    }
  }
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    char32_t c = text::next_char(text, i);
    std::string_view bytes = text.substr(start, i - start);
    if (c == '\t') {
      c = ' ';
      bytes = " ";
    } else if (is_control(c)) {
      continue;
    }
    // Bytes that did not decode are replaced too, so that the cell holds valid UTF-8.
    if (c == 0xFFFD && bytes != "\xEF\xBF\xBD") bytes = "\xEF\xBF\xBD";
    const int w = char_width(c);
    if (joins_cell_before(w, joining && last >= 0)) {
      // A mark with no cell before it to join is dropped.
      if (last >= 0) {
        at(uint16_t(last), y).symbol.append(bytes);
        joining = c == kZeroWidthJoiner;
      }
      continue;
    }
    joining = false;
    // A wide character is not split: with one column left, drawing stops and that column keeps
    // what it had.
    if (col + uint32_t(w) > limit) break;
    // Overwriting half of a wide character blanks its other half.
    if (at(uint16_t(col), y).symbol.empty() && col > area_.x) at(uint16_t(col - 1), y).symbol = " ";
    Cell& cell = at(uint16_t(col), y);
    cell.symbol.assign(bytes);
    cell.set_style(style);
    if (w == 2) {
      Cell& next = at(uint16_t(col + 1), y);
      next.symbol.clear();
      next.set_style(style);
    }
    const uint32_t after = col + uint32_t(w);
    // The new text has just covered the left half of this cell's wide character.
    if (after < area_.right() && at(uint16_t(after), y).symbol.empty()) at(uint16_t(after), y).symbol = " ";
    last = col;
    col = after;
  }
  return uint16_t(col);
}

void Buffer::set_style(Rect area, const Style& style) {
  const Rect r = area.intersection(area_);
  for (uint16_t yy = r.y; yy < r.bottom(); ++yy)
    for (uint16_t xx = r.x; xx < r.right(); ++xx) at(xx, yy).set_style(style);
}

std::vector<std::string> Buffer::lines() const {
  std::vector<std::string> out;
  for (uint16_t yy = area_.y; yy < area_.bottom(); ++yy) {
    std::string line;
    for (uint16_t xx = area_.x; xx < area_.right(); ++xx) line += at(xx, yy).symbol;
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace vimo::cli::tui::toolkit
