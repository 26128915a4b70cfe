/*
 * Keeps a terminal's screen as a ring of rows and applies printing, erasing, scrolling and cursor
 * movement to it. Characters come in through put_char or put_ascii, which wrap by way of
 * line_feed; that scrolls when the cursor is on the region's bottom row, and rows leaving a
 * full-height primary screen go to the scrollback. A cursor column equal to cols is a pending
 * wrap: the last column is filled and the next character moves down first. A wide character takes
 * a WIDE cell and a WIDE_SPACER cell, and edits blank whichever half they orphan. Rows whose cells
 * change are flagged in dirty.
 */
#include "vimo/core/grid.hpp"

#include <algorithm>
#include <cstring>

namespace vimo::core::grid {

// Zero columns or rows are accepted, so scroll_bottom must not be computed as rows - 1 blindly,
// and methods that index cells check for an empty grid first. All rows start dirty.
Grid::Grid(uint16_t cols_, uint16_t rows_)
    : dirty(rows_, 1),
      frame_cols(cols_),
      frame_rows(rows_),
      cols(cols_),
      rows(rows_),
      scroll_bottom(rows_ ? uint16_t(rows_ - 1) : 0),
      cells_(size_t(cols_) * rows_, BLANK) {
  reset_tab_stops();
}

// Column 0 gets no stop; tab_backward halts there by its own bound.
void Grid::reset_tab_stops() {
  tab_stops.assign(cols, 0);
  for (size_t c = 8; c < cols; c += 8) tab_stops[c] = 1;
}

// Unrolls the ring into top-to-bottom order. With 4 rows and top_row_ 1, physical rows 1, 2, 3 are
// copied first and row 0 goes last.
std::vector<Cell> Grid::screen() const {
  std::vector<Cell> out(cells_.size());
  const size_t split = size_t(top_row_) * cols;
  std::copy(cells_.begin() + ptrdiff_t(split), cells_.end(), out.begin());
  std::copy(cells_.begin(), cells_.begin() + ptrdiff_t(split), out.end() - ptrdiff_t(split));
  return out;
}

// Sizes the cells to the present cols and rows but flags nothing dirty; the callers do that.
void Grid::reset_screen() {
  cells_.assign(size_t(cols) * rows, BLANK);
  top_row_ = 0;
}

void Grid::mark_all_dirty() { std::fill(dirty.begin(), dirty.end(), 1); }

void Grid::put_char(char32_t c) {
  const int w = char_width(c);
  if (w == 0) return compose_combining(c);
  // An emoji joined by a ZWJ shares its cell and adds no column, as tmux shows the sequence.
  if (joins_cell_before(w, follows_open_joiner())) {
    joiner_.open = false;
    extend_cluster(joiner_.row, joiner_.col, c);
    return;
  }
  joiner_.open = false;
  print_char(c, w);
}

// The joiner counts only while the cursor is where the ZWJ left it and the cell still holds the
// same cluster. Otherwise an emoji printed after a cursor move or an overwrite would join the
// wrong cell.
bool Grid::follows_open_joiner() const {
  const OpenJoiner& j = joiner_;
  return j.open && cursor_row == j.row && cursor_col == j.end_col && j.row < rows && j.col < cols &&
         cell(j.row, j.col).ch == j.ch;
}

// Adds c to the cell's character or cluster by interning the longer sequence and storing its id in
// ch. Returns false with the cell unchanged when it is empty, the cluster is full or interning
// yields 0.
bool Grid::extend_cluster(uint16_t row, uint16_t col, char32_t c) {
  Cell& target = row_data(row)[col];
  if (target.ch == 0 || !((target.ch & CLUSTER) || is_scalar_value(target.ch))) return false;
  std::u32string chars;
  if (target.ch & CLUSTER) {
    chars = cluster_chars(target.ch);
  } else {
    chars.push_back(char32_t(target.ch));
  }
  if (chars.empty() || chars.size() >= max_cluster_chars) return false;
  chars.push_back(c);
  const uint32_t extended = intern_cluster(chars);
  if (extended == 0) return false;
  target.ch = extended;
  // holds_last_column compares ch, so the held record has to follow the new id or a second mark
  // would miss this cell.
  if (held_.held && row == held_.row && col == held_.col) held_.ch = extended;
  dirty[row] = 1;
  return true;
}

// Call this before overwriting [from, to), since it reads the old attributes. It blanks the halves
// just outside the range: with a wide character in columns 4 and 5, writing column 5 alone blanks
// column 4.
void Grid::split_wide_pairs(uint16_t row, uint16_t from, uint16_t to) {
  Cell* cells_of_row = row_data(row);
  if (from > 0 && from < cols && (cells_of_row[from].attrs & WIDE_SPACER)) cells_of_row[from - 1] = BLANK;
  if (to > from && to < cols && (cells_of_row[to - 1].attrs & WIDE)) cells_of_row[to] = BLANK;
}

void Grid::put_char_with_width(char32_t c, int width) {
  if (cols == 0 || rows == 0) return;
  if (width == 1) {
    if (cursor_col >= cols) {
      cursor_col = 0;
      line_feed();
    }
    split_wide_pairs(cursor_row, cursor_col, uint16_t(cursor_col + 1));
    row_data(cursor_row)[cursor_col] = Cell{uint32_t(c), pen.fg, pen.bg, pen.attrs};
    cursor_col += 1;
  } else {
    // A wide character never starts in the last of several columns: at column 79 of 80 it wraps
    // first and leaves that cell as it was.
    if (!(cursor_col + 1 < cols)) {
      cursor_col = 0;
      line_feed();
    }
    split_wide_pairs(cursor_row, cursor_col, uint16_t(std::min<int>(cursor_col + 2, cols)));
    // Fetched after the wrap, because line_feed may change both the cursor's row and the ring's
    // top.
    Cell* row = row_data(cursor_row);
    const uint16_t at = cursor_col;
    row[at] = Cell{uint32_t(c), pen.fg, pen.bg, pen.attrs | WIDE};
    if (at + 1 < cols) {
      row[at + 1] = Cell{0, pen.fg, pen.bg, WIDE_SPACER};
      cursor_col += 2;
    } else {
      // A one-column grid has no room for the right half.
      cursor_col = cols;
    }
  }
  dirty[cursor_row] = 1;
}

void Grid::print_char(char32_t c, int width) {
  if (cols == 0 || rows == 0) return;
  if (!auto_wrap) {
    // Without auto-wrap the last column takes every character that does not fit; a wide
    // character that does not fit is dropped.
    if (width > cols || (width == 2 && cursor_col + 2 > cols)) return;
    if (cursor_col >= cols) cursor_col = uint16_t(cols - 1);
  }
  // The wrap has to come before the blanks are inserted, so that they open in the row where the
  // character will land.
  if (insert_mode) {
    if (cursor_col + width > cols && auto_wrap) {
      cursor_col = 0;
      line_feed();
    }
    insert_blanks(uint16_t(width));
  }
  const uint16_t at = cursor_col;  // without auto-wrap the character lands here
  put_char_with_width(c, width);
  held_.held = false;
  // The cursor is pulled back onto the last column instead of waiting to wrap, so the cell before
  // it is no longer the one just printed. held_ remembers that cell for combining marks: a wide
  // character at column 78 of 80 leaves the cursor at 79 and is held at 78.
  if (!auto_wrap && cursor_col >= cols) {
    cursor_col = uint16_t(cols - 1);
    held_ = HeldLastColumn{cell(cursor_row, at).ch, cursor_row, at, true};
  }
  last_char = c;
  last_char_width = uint8_t(width);
}

// Writes a whole row segment at a time. It reads neither auto_wrap nor insert_mode, so it suits
// only bytes that print as themselves with wrapping on and inserting off.
void Grid::put_ascii(const unsigned char* bytes, size_t n) {
  if (cols == 0 || rows == 0 || n == 0) return;
  const Cell proto{0, pen.fg, pen.bg, pen.attrs};
  while (n > 0) {
    if (cursor_col >= cols) {
      cursor_col = 0;
      line_feed();
    }
    // 100 bytes from column 70 of 80 go out as 10, 80 and 10, leaving the cursor at column 10.
    size_t k = std::min<size_t>(n, cols - cursor_col);
    split_wide_pairs(cursor_row, cursor_col, uint16_t(cursor_col + k));
    Cell* out = row_data(cursor_row) + cursor_col;
    for (size_t i = 0; i < k; ++i) {
      out[i] = proto;
      out[i].ch = bytes[i];
    }
    cursor_col = uint16_t(cursor_col + k);
    dirty[cursor_row] = 1;
    bytes += k;
    n -= k;
  }
  joiner_.open = false;
  held_.held = false;
}

void Grid::push_scrollback(const Cell* line) {
  if (scrollback.size() >= scrollback_limit) scrollback.pop_front();
  scrollback.push_back(line, cols);
}

// Scrolls the region up, with n capped at its height. Only a full-height region on the primary
// screen feeds the scrollback.
void Grid::scroll_up(uint16_t n) {
  if (n == 0 || rows == 0) return;
  uint16_t top = std::min<uint16_t>(scroll_top, rows - 1);
  uint16_t bottom = std::clamp<uint16_t>(scroll_bottom, top, rows - 1);
  const size_t count = std::min<size_t>(n, size_t(bottom) - top + 1);
  if (top == 0 && bottom == rows - 1 && !alt_screen) {
    // These copies must be taken before shift_rows_up, which blanks or overwrites the same rows.
    for (size_t i = 0; i < count; ++i) push_scrollback(row_data(uint16_t(top + i)));
  }
  shift_rows_up(top, bottom, count);
}

// Moves rows without touching the scrollback, which is why delete_lines can use it directly. A
// full-height shift only turns the ring; a partial one copies cells.
void Grid::shift_rows_up(uint16_t top, uint16_t bottom, size_t count) {
  if (top == 0 && bottom == rows - 1) {
    // The rows that leave at the top come back blank at the bottom.
    for (size_t i = 0; i < count; ++i) std::fill_n(row_data(uint16_t(i)), cols, BLANK);
    // When count equals rows the remainder is 0: all rows are blank already and the top stays put.
    top_row_ = uint16_t(physical_row(uint16_t(count % rows)));
  } else {
    // Going downwards reads each source row before it is overwritten. Rows are copied one by one
    // because neighbours on screen need not be neighbours in the ring.
    for (size_t r = top; r + count <= bottom; ++r)
      std::memcpy(row_data(uint16_t(r)), row_data(uint16_t(r + count)), cols * sizeof(Cell));
    for (size_t r = bottom + 1 - count; r <= bottom; ++r) std::fill_n(row_data(uint16_t(r)), cols, BLANK);
  }
  std::fill(dirty.begin() + top, dirty.begin() + bottom + 1, 1);
}

// Rows pushed past the region's bottom are lost; nothing comes back from the scrollback.
void Grid::scroll_down(uint16_t n) {
  if (n == 0 || rows == 0) return;
  uint16_t top = std::min<uint16_t>(scroll_top, rows - 1);
  uint16_t bottom = std::clamp<uint16_t>(scroll_bottom, top, rows - 1);
  const size_t count = std::min<size_t>(n, size_t(bottom) - top + 1);
  // Goes upwards so that sources are read before being overwritten. count is at least 1 here, so
  // the unsigned r stops before it could pass below zero.
  for (size_t r = bottom; r >= top + count; --r)
    std::memcpy(row_data(uint16_t(r)), row_data(uint16_t(r - count)), cols * sizeof(Cell));
  for (size_t r = top; r < top + count; ++r) std::fill_n(row_data(uint16_t(r)), cols, BLANK);
  std::fill(dirty.begin() + top, dirty.begin() + bottom + 1, 1);
}

void Grid::next_line() {
  cursor_col = 0;
  line_feed();
}

// Scrolls only from the region's top row. A cursor above the region moves up as far as row 0 and
// then stays.
void Grid::reverse_index() {
  if (cursor_row == scroll_top) {
    scroll_down(1);
  } else if (cursor_row > 0) {
    cursor_row -= 1;
  }
}

// Keeps the column. Below the region the cursor stops at the last row without scrolling.
void Grid::line_feed() {
  if (cursor_row == scroll_bottom) {
    scroll_up(1);
  } else if (cursor_row + 1 < rows) {
    cursor_row += 1;
  }
}

// Any cursor move off the last column, or a change to the held cell's ch, makes the record stale.
bool Grid::holds_last_column() const {
  return held_.held && cols > 0 && cursor_row == held_.row && cursor_col == cols - 1 &&
         held_.row < rows && held_.col < cols && cell(held_.row, held_.col).ch == held_.ch;
}

// Attaches a mark to the character before the cursor, or to the held one. At column 0 with nothing
// held there is no such character and the mark is dropped.
void Grid::compose_combining(char32_t mark) {
  joiner_.open = false;
  const bool held = holds_last_column();
  if (cols == 0 || rows == 0 || (cursor_col == 0 && !held)) return;
  uint16_t col = std::min<uint16_t>(cursor_col - 1, cols - 1);
  if (held) {
    col = held_.col;
  } else if (col > 0 && (cell(cursor_row, col).attrs & WIDE_SPACER)) {
    // Steps from the right half to the wide character itself: with the cursor at 6 and a pair in
    // columns 4 and 5, the mark goes to 4.
    col -= 1;
  }
  // Remembers the new cluster and the cursor, the two things follows_open_joiner checks when the
  // next character arrives.
  if (extend_cluster(cursor_row, col, mark) && mark == kZeroWidthJoiner)
    joiner_ = OpenJoiner{cell(cursor_row, col).ch, cursor_row, col, cursor_col, true};
}

// A second entry returns early, so it cannot replace the saved primary screen with the alternate
// one.
void Grid::enter_alt_screen(bool save_cursor) {
  if (alt_screen) return;
  if (save_cursor) screen_switch_cursor = ScreenSwitchCursor{pen, cursor_col, cursor_row};
  alt_screen = AltScreenSave{screen(), cursor_visible};
  reset_screen();
  mark_all_dirty();
}

void Grid::leave_alt_screen(bool restore_cursor) {
  if (alt_screen) {
    AltScreenSave saved = std::move(*alt_screen);
    alt_screen.reset();
    // Saved cells fit only while their count matches the grid; otherwise the primary comes back
    // blank. They were stored in screen order, so the ring restarts at row 0.
    if (saved.cells.size() == size_t(cols) * rows) {
      cells_ = std::move(saved.cells);
      top_row_ = 0;
    } else {
      reset_screen();
    }
    cursor_visible = saved.cursor_visible;
    mark_all_dirty();
  }
  // The save outlives the alternate screen: a program that leaves it twice (or only once it
  // is already gone) still finds its cursor, as xterm gives it back.
  if (restore_cursor && screen_switch_cursor) {
    cursor_col = std::min<uint16_t>(screen_switch_cursor->cursor_col, cols ? cols - 1 : 0);
    cursor_row = std::min<uint16_t>(screen_switch_cursor->cursor_row, rows ? rows - 1 : 0);
    pen = screen_switch_cursor->pen;
  }
}

void Grid::save_cursor() {
  saved_cursor = SavedCursor{pen.attrs, pen.fg, cursor_col, cursor_row, pen.bg, origin_mode, charsets, active_charset};
}

// Without an earlier save the defaults of SavedCursor apply. The column may come back as cols,
// which keeps a pending wrap; the row is held to the last one.
void Grid::restore_cursor() {
  const SavedCursor saved = saved_cursor.value_or(SavedCursor{});
  cursor_col = std::min(saved.cursor_col, cols);
  cursor_row = std::min<uint16_t>(saved.cursor_row, rows ? rows - 1 : 0);
  pen = Pen{saved.attrs, saved.fg, saved.bg};
  origin_mode = saved.origin_mode;
  charsets = saved.charsets;
  active_charset = saved.active_charset;
}

// Blanks [from, to) of one row. Cells become BLANK and do not take the pen's colours.
void Grid::blank(uint16_t row, uint16_t from, uint16_t to) {
  if (from >= to) return;
  split_wide_pairs(row, from, to);
  std::fill(row_data(row) + from, row_data(row) + to, BLANK);
  dirty[row] = 1;
}

void Grid::erase_below() {
  if (rows == 0) return;
  erase_line_right();
  for (uint16_t r = uint16_t(cursor_row + 1); r < rows; ++r) blank(r, 0, cols);
}

void Grid::erase_above() {
  if (rows == 0 || cols == 0) return;
  for (uint16_t r = 0; r < cursor_row; ++r) blank(r, 0, cols);
  erase_line_left();
}

void Grid::erase_display() {
  std::fill(cells_.begin(), cells_.end(), BLANK);
  mark_all_dirty();
}

void Grid::clear_scrollback() { scrollback.clear(); }

// During a pending wrap cursor_col equals cols, so the range is empty and no cell is erased.
void Grid::erase_line_right() {
  if (rows == 0) return;
  blank(cursor_row, cursor_col, cols);
  dirty[cursor_row] = 1;
}

void Grid::erase_line_left() {
  if (rows == 0 || cols == 0) return;
  blank(cursor_row, 0, uint16_t(edit_column() + 1));
}

void Grid::erase_line() {
  if (rows == 0) return;
  blank(cursor_row, 0, cols);
}

void Grid::erase_chars(uint16_t n) {
  if (rows == 0 || cursor_col >= cols) return;
  // The sum is widened to 32 bits so that a count of 65535 cannot wrap around before it is capped
  // at cols.
  blank(cursor_row, cursor_col, uint16_t(std::min<uint32_t>(uint32_t(cursor_col) + n, cols)));
}

// Shifting cells can part the halves of a wide character at the cursor or the right edge. This
// walks the row, steps over whole pairs and blanks any half left alone.
void Grid::repair_wide_pairs(uint16_t row) {
  Cell* cells_of_row = row_data(row);
  for (uint16_t c = 0; c < cols; ++c) {
    const bool wide = cells_of_row[c].attrs & WIDE;
    const bool spacer_follows = c + 1 < cols && (cells_of_row[c + 1].attrs & WIDE_SPACER);
    if (wide && !spacer_follows) cells_of_row[c] = BLANK;
    if (wide && spacer_follows) ++c;
    else if (cells_of_row[c].attrs & WIDE_SPACER) cells_of_row[c] = BLANK;
  }
}

void Grid::insert_blanks(uint16_t n) {
  if (rows == 0 || cursor_col >= cols) return;
  Cell* row = row_data(cursor_row);
  // Capped at the cells from the cursor to the edge: inserting 5 at column 78 of 80 inserts 2.
  // What moves past the edge is lost.
  const uint16_t k = uint16_t(std::min<uint32_t>(n, cols - cursor_col));
  std::move_backward(row + cursor_col, row + cols - k, row + cols);
  std::fill(row + cursor_col, row + cursor_col + k, BLANK);
  repair_wide_pairs(cursor_row);
  dirty[cursor_row] = 1;
}

void Grid::delete_chars(uint16_t n) {
  if (rows == 0 || cursor_col >= cols) return;
  Cell* row = row_data(cursor_row);
  const uint16_t k = uint16_t(std::min<uint32_t>(n, cols - cursor_col));
  std::move(row + cursor_col + k, row + cols, row + cursor_col);
  std::fill(row + cols - k, row + cols, BLANK);
  repair_wide_pairs(cursor_row);
  dirty[cursor_row] = 1;
}

// Inserting and deleting lines act from the cursor's row to the region's bottom, with
// the region's top moved for the while to the cursor's row.
void Grid::insert_lines(uint16_t n) {
  // Outside the scroll region the command does nothing.
  if (rows == 0 || cursor_row < scroll_top || cursor_row > scroll_bottom) return;
  const uint16_t top = scroll_top;
  scroll_top = cursor_row;
  scroll_down(n);
  scroll_top = top;
}

void Grid::delete_lines(uint16_t n) {
  if (rows == 0 || cursor_row < scroll_top || cursor_row > scroll_bottom) return;
  // Calls shift_rows_up rather than scroll_up so that deleted lines never enter the scrollback,
  // even with the cursor on row 0.
  shift_rows_up(cursor_row, scroll_bottom, std::min<size_t>(n, size_t(scroll_bottom) - cursor_row + 1));
}

void Grid::repeat_last_char(uint16_t n) {
  if (last_char == 0) return;
  // Past a screenful the screen shows the same; the bound keeps a count of 65535 cheap.
  const uint32_t count = std::min<uint32_t>(n, uint32_t(cols) * rows);
  // Printing goes straight to print_char with the stored width, so a repeated character is not
  // tried against an open joiner.
  const char32_t c = last_char;
  for (uint32_t i = 0; i < count; ++i) print_char(c, last_char_width);
}

// The region's top stops the cursor only if it starts at or below it. With scroll_top 5, moving up
// 10 from row 7 ends at 5, from row 3 at 0. Clamping the column also drops a pending wrap.
void Grid::cursor_up(uint16_t n) {
  const uint16_t limit = cursor_row >= scroll_top ? scroll_top : 0;
  cursor_row = uint16_t(std::max<int>(int(cursor_row) - n, limit));
  cursor_col = std::min<uint16_t>(cursor_col, cols ? cols - 1 : 0);
}

// Mirrors cursor_up: from below the region the limit is the last row of the screen.
void Grid::cursor_down(uint16_t n) {
  const uint16_t limit = cursor_row <= scroll_bottom ? scroll_bottom : uint16_t(rows ? rows - 1 : 0);
  cursor_row = uint16_t(std::min<uint32_t>(uint32_t(cursor_row) + n, limit));
  cursor_col = std::min<uint16_t>(cursor_col, cols ? cols - 1 : 0);
}

void Grid::cursor_forward(uint16_t n) {
  if (cols == 0) return;
  cursor_col = uint16_t(std::min<uint32_t>(uint32_t(edit_column()) + n, cols - 1u));
}

void Grid::cursor_back(uint16_t n) {
  if (cols == 0) return;
  // From a pending wrap the cursor counts from one past the last column.
  cursor_col = uint16_t(std::clamp<int>(int(cursor_col) - n, 0, cols - 1));
}

void Grid::cursor_next_line(uint16_t n) {
  cursor_down(n);
  cursor_col = 0;
}

void Grid::cursor_previous_line(uint16_t n) {
  cursor_up(n);
  cursor_col = 0;
}

void Grid::move_to(uint16_t row, uint16_t col) {
  move_to_row(row);
  move_to_column(col);
}

void Grid::move_to_row(uint16_t row) {
  if (rows == 0) return;
  // In origin mode the cursor cannot be placed below the region.
  const uint16_t last = origin_mode ? scroll_bottom : uint16_t(rows - 1);
  cursor_row = uint16_t(std::min<uint32_t>(uint32_t(region_home_row()) + row, last));
  cursor_col = std::min<uint16_t>(cursor_col, cols ? cols - 1 : 0);
}

void Grid::move_to_column(uint16_t col) { cursor_col = std::min<uint16_t>(col, cols ? cols - 1 : 0); }

void Grid::tab_forward(uint16_t n) {
  if (cols == 0) return;
  // With no stop left the cursor ends on the last column. With the default stops, two tabs from
  // column 3 lead to 8 and then 16.
  for (; n > 0 && cursor_col < cols - 1; --n) {
    do ++cursor_col;
    while (cursor_col < cols - 1 && !tab_stops[cursor_col]);
  }
}

void Grid::tab_backward(uint16_t n) {
  if (cols == 0) return;
  cursor_col = edit_column();
  // Column 0 ends the search as if it were a stop: from column 10, one step gives 8 and two give
  // 0.
  for (; n > 0 && cursor_col > 0; --n) {
    do --cursor_col;
    while (cursor_col > 0 && !tab_stops[cursor_col]);
  }
}

void Grid::set_tab_stop() {
  // In a pending wrap cursor_col is one past the end of tab_stops, so no stop is set.
  if (cursor_col < cols) tab_stops[cursor_col] = 1;
}

void Grid::clear_tab_stop() {
  if (cursor_col < cols) tab_stops[cursor_col] = 0;
}

void Grid::clear_tab_stops() { std::fill(tab_stops.begin(), tab_stops.end(), 0); }

void Grid::set_scroll_region(uint16_t top, uint16_t bottom) {
  if (rows == 0) return;
  bottom = std::min<uint16_t>(bottom, rows - 1);
  // A region needs at least two rows; a refused request leaves both the old region and the cursor
  // alone.
  if (top >= bottom) return;
  scroll_top = top;
  scroll_bottom = bottom;
  move_to(0, 0);
}

void Grid::set_origin_mode(bool on) {
  origin_mode = on;
  // Follows the mode change so that the home position is worked out under the new mode.
  move_to(0, 0);
}

// The mask keeps the index within two slots, so slot 2 lands on 0.
void Grid::designate_charset(uint8_t slot, Charset set) { charsets[slot & 1] = set; }

// Restores modes, pen, region and charsets, but leaves the cells, the cursor position and the tab
// stops; reset handles those itself.
void Grid::soft_reset() {
  pen = Pen{0, default_fg, default_bg};
  cursor_visible = true;
  app_cursor_keys = false;
  auto_wrap = true;
  origin_mode = false;
  insert_mode = false;
  scroll_top = 0;
  scroll_bottom = rows ? uint16_t(rows - 1) : 0;
  charsets = {};
  active_charset = 0;
  saved_cursor.reset();
}

// On the alternate screen only that screen is reset: leaving it still gives the primary back.
void Grid::reset() {
  reset_screen();
  soft_reset();
  cursor_col = 0;
  cursor_row = 0;
  bracketed_paste = mouse_tracking = mouse_button_motion = mouse_sgr = false;
  reset_tab_stops();
  // With 0 here repeat_last_char has nothing to repeat until another character is printed.
  last_char = 0;
  mark_all_dirty();
}

void Grid::fill_alignment_pattern() {
  Cell e = BLANK;
  e.ch = U'E';
  std::fill(cells_.begin(), cells_.end(), e);
  scroll_top = 0;
  scroll_bottom = rows ? uint16_t(rows - 1) : 0;
  origin_mode = false;
  cursor_col = 0;
  cursor_row = 0;
  mark_all_dirty();
}

std::vector<Cell> Grid::scrollback_snapshot(size_t offset, size_t count) const {
  std::vector<Cell> out;
  size_t len = scrollback.size();
  if (offset >= len || count == 0) return out;
  size_t k = std::min(count, len - offset);
  out.resize(k * cols);
  Cell* dst = out.data();
  for (size_t i = len - offset - k; i < len - offset; ++i, dst += cols) scrollback.unpack(i, dst, cols);
  return out;
}

void Grid::capture_viewport_frame() {
  // Kept frames share one size, so a resize discards them all, even while the alternate screen is
  // up and no new frame is taken.
  if (cols != frame_cols || rows != frame_rows) {
    frames.clear();
    frame_cols = cols;
    frame_rows = rows;
  }
  if (alt_screen) return;
  if (frames.size() >= frame_limit) frames.pop_front();
  frames.push_back(screen(), cols);
}

}  // namespace vimo::core::grid
