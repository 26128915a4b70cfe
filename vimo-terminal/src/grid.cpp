#include "vimo/core/grid.hpp"

#include "vimo/core/composition.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

namespace vimo::core::grid {

int char_width(char32_t c) {
  if (c < 0xA0) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
  return std::clamp(w, 0, 2);
}

Grid::Grid(uint16_t cols_, uint16_t rows_)
    : dirty(rows_, 1),
      frame_cols(cols_),
      frame_rows(rows_),
      cols(cols_),
      rows(rows_),
      scroll_bottom(rows_ ? uint16_t(rows_ - 1) : 0),
      cells_(size_t(cols_) * rows_, BLANK) {}

std::vector<Cell> Grid::screen() const {
  std::vector<Cell> out(cells_.size());
  const size_t split = size_t(top_row_) * cols;
  std::copy(cells_.begin() + ptrdiff_t(split), cells_.end(), out.begin());
  std::copy(cells_.begin(), cells_.begin() + ptrdiff_t(split), out.end() - ptrdiff_t(split));
  return out;
}

void Grid::reset_screen() {
  cells_.assign(size_t(cols) * rows, BLANK);
  top_row_ = 0;
}

void Grid::mark_all_dirty() { std::fill(dirty.begin(), dirty.end(), 1); }

void Grid::put_char(char32_t c) {
  const int w = char_width(c);
  if (joins_open_cluster(c, w)) return extend_cluster(cluster_.row, cluster_.col, c, w);
  if (w == 0) return compose_combining(c);
  put_char_with_width(c, w);
}

namespace {

constexpr char32_t ZWJ = 0x200D;
constexpr char32_t VS16 = 0xFE0F;

int boundclass(char32_t c) { return utf8proc_get_property(utf8proc_int32_t(c))->boundclass; }

// A character with a width of its own that still joins the cluster before it, adding none.
bool joins_with_width(char32_t c) {
  const int bc = boundclass(c);
  return bc == UTF8PROC_BOUNDCLASS_EXTEND || bc == UTF8PROC_BOUNDCLASS_V || bc == UTF8PROC_BOUNDCLASS_T;
}

}  // namespace

bool Grid::joins_open_cluster(char32_t c, int width) {
  OpenCluster& open = cluster_;
  if (!open.open) return false;
  // What has a width of its own joins only as an emoji modifier or after a ZWJ: most
  // characters are ruled out without the break rules.
  if (width > 0 && open.last != ZWJ && !joins_with_width(c)) return false;
  if (cursor_row != open.row || cursor_col != open.end_col || open.row >= rows || open.col >= cols ||
      cell(open.row, open.col).ch != open.ch) {
    open.open = false;
    return false;
  }
  if (utf8proc_grapheme_break_stateful(utf8proc_int32_t(open.last), utf8proc_int32_t(c), &open.break_state)) {
    return false;
  }
  // Marks, joiners, selectors and emoji modifiers extend; so do the vowel and final jamo of a
  // Hangul syllable and the emoji after a ZWJ. A second regional indicator or leading jamo
  // keeps a cell of its own, as terminals show them.
  return width == 0 || joins_with_width(c) || open.last == ZWJ;
}

void Grid::open_cluster_at(uint16_t row, uint16_t col, char32_t last) {
  cluster_ = OpenCluster{row_data(row)[col].ch, last, 0, row, col, cursor_col, true};
}

void Grid::extend_cluster(uint16_t row, uint16_t col, char32_t c, int width) {
  Cell& target = row_data(row)[col];
  if (target.ch == 0 || !((target.ch & CLUSTER) || is_scalar_value(target.ch))) return;
  std::u32string chars;
  if (target.ch & CLUSTER) {
    chars = cluster_chars(target.ch);
  } else {
    chars.push_back(char32_t(target.ch));
  }
  if (chars.empty() || chars.size() >= max_cluster_chars) return;
  uint32_t extended = 0;
  if (chars.size() == 1) {
    if (auto composed = composition::compose(chars[0], c)) extended = uint32_t(*composed);
  }
  if (extended == 0) {
    chars.push_back(c);
    extended = intern_cluster(chars);
    if (extended == 0) return;
  }
  target.ch = extended;
  dirty[row] = 1;
  const bool emoji_presentation = c == VS16 && boundclass(chars[0]) == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
  if ((emoji_presentation || width == 2) && !(target.attrs & WIDE)) widen_cell(row, col);
  cluster_.ch = row_data(row)[col].ch;
  cluster_.last = c;
  cluster_.end_col = cursor_col;
}

void Grid::widen_cell(uint16_t row, uint16_t col) {
  // Only a cell the cursor stands right after grows, and only when its row has room for the
  // right half: in the last column it stays narrow.
  if (col + 1 >= cols || cursor_row != row || cursor_col != col + 1) return;
  split_wide_pairs(row, uint16_t(col + 1), uint16_t(col + 2));
  Cell* cells_of_row = row_data(row);
  cells_of_row[col].attrs |= WIDE;
  cells_of_row[col + 1] = Cell{0, cells_of_row[col].fg, cells_of_row[col].bg, WIDE_SPACER};
  cursor_col = uint16_t(col + 2);
}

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
    open_cluster_at(cursor_row, uint16_t(cursor_col - 1), c);
  } else {
    if (!(cursor_col + 1 < cols)) {
      cursor_col = 0;
      line_feed();
    }
    split_wide_pairs(cursor_row, cursor_col, uint16_t(std::min<int>(cursor_col + 2, cols)));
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
    open_cluster_at(cursor_row, at, c);
  }
  dirty[cursor_row] = 1;
}

void Grid::put_ascii(const unsigned char* bytes, size_t n) {
  if (cols == 0 || rows == 0 || n == 0) return;
  const Cell proto{0, pen.fg, pen.bg, pen.attrs};
  while (n > 0) {
    if (cursor_col >= cols) {
      cursor_col = 0;
      line_feed();
    }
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
  open_cluster_at(cursor_row, uint16_t(cursor_col - 1), bytes[-1]);
}

void Grid::push_scrollback(const Cell* line) {
  if (scrollback.size() >= scrollback_limit) scrollback.pop_front();
  scrollback.push_back(line, cols);
}

void Grid::scroll_up(uint16_t n) {
  if (n == 0 || rows == 0) return;
  uint16_t top = std::min<uint16_t>(scroll_top, rows - 1);
  uint16_t bottom = std::clamp<uint16_t>(scroll_bottom, top, rows - 1);
  size_t height = size_t(bottom) - top + 1;
  size_t count = std::min<size_t>(n, height);
  const bool whole_screen = top == 0 && bottom == rows - 1;
  if (whole_screen && !alt_screen) {
    for (size_t i = 0; i < count; ++i) push_scrollback(row_data(uint16_t(top + i)));
  }
  if (whole_screen) {
    // The rows that leave at the top come back blank at the bottom.
    for (size_t i = 0; i < count; ++i) std::fill_n(row_data(uint16_t(i)), cols, BLANK);
    top_row_ = uint16_t(physical_row(uint16_t(count % rows)));
  } else {
    for (size_t r = top; r + count <= bottom; ++r)
      std::memcpy(row_data(uint16_t(r)), row_data(uint16_t(r + count)), cols * sizeof(Cell));
    for (size_t r = bottom + 1 - count; r <= bottom; ++r) std::fill_n(row_data(uint16_t(r)), cols, BLANK);
  }
  std::fill(dirty.begin() + top, dirty.begin() + bottom + 1, 1);
}

void Grid::line_feed() {
  if (cursor_row == scroll_bottom) {
    scroll_up(1);
  } else if (cursor_row + 1 < rows) {
    cursor_row += 1;
  }
}

void Grid::compose_combining(char32_t mark) {
  if (cols == 0 || rows == 0 || cursor_col == 0) return;
  uint16_t col = std::min<uint16_t>(cursor_col - 1, cols - 1);
  if (col > 0 && (cell(cursor_row, col).attrs & WIDE_SPACER)) col -= 1;
  open_cluster_at(cursor_row, col, mark);
  extend_cluster(cursor_row, col, mark, 0);
}

void Grid::enter_alt_screen() {
  if (alt_screen) return;
  alt_screen = AltScreenSave{screen(), pen, cursor_col, cursor_row, cursor_visible};
  reset_screen();
  cursor_col = 0;
  cursor_row = 0;
  mark_all_dirty();
}

void Grid::leave_alt_screen() {
  if (!alt_screen) return;
  AltScreenSave saved = std::move(*alt_screen);
  alt_screen.reset();
  if (saved.cells.size() == size_t(cols) * rows) {
    cells_ = std::move(saved.cells);
    top_row_ = 0;
  } else {
    reset_screen();
  }
  cursor_col = std::min<uint16_t>(saved.cursor_col, cols ? cols - 1 : 0);
  cursor_row = std::min<uint16_t>(saved.cursor_row, rows ? rows - 1 : 0);
  cursor_visible = saved.cursor_visible;
  pen = saved.pen;
  mark_all_dirty();
}

void Grid::save_cursor() { saved_cursor = SavedCursor{pen.attrs, pen.fg, cursor_col, cursor_row, pen.bg}; }

void Grid::restore_cursor() {
  if (!saved_cursor) return;
  cursor_col = std::min<uint16_t>(saved_cursor->cursor_col, cols ? cols - 1 : 0);
  cursor_row = std::min<uint16_t>(saved_cursor->cursor_row, rows ? rows - 1 : 0);
  pen = Pen{saved_cursor->attrs, saved_cursor->fg, saved_cursor->bg};
}

void Grid::erase_display() {
  std::fill(cells_.begin(), cells_.end(), BLANK);
  mark_all_dirty();
}

void Grid::erase_line_right() {
  if (rows == 0) return;
  if (cursor_col < cols) {
    split_wide_pairs(cursor_row, cursor_col, cols);
    Cell* row = row_data(cursor_row);
    std::fill(row + cursor_col, row + cols, BLANK);
  }
  dirty[cursor_row] = 1;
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
