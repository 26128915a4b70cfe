#pragma once
// The cell buffer: one frame of the screen as a grid of cells.
//
// Every text reaches the grid through the cell writer, which never stores a control
// character: C0, DEL and C1 are dropped, a tab becomes a blank, invalid UTF-8 becomes
// U+FFFD. A wide character takes two cells (the second one holds no symbol); a
// zero-width character joins the cell before it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/tui/toolkit/style.hpp"

namespace vimo::cli::tui::toolkit {

struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;

  uint32_t area() const { return uint32_t(width) * height; }
  bool empty() const { return width == 0 || height == 0; }
  uint16_t right() const { return uint16_t(x + width); }
  uint16_t bottom() const { return uint16_t(y + height); }
  Rect intersection(const Rect& o) const;
  bool operator==(const Rect&) const = default;
};

struct Cell {
  std::string symbol = " ";  // "" marks the second cell of a wide character
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  bool bold = false;

  void set_style(const Style& s) {
    if (s.fg) fg = *s.fg;
    if (s.bg) bg = *s.bg;
    if (s.bold) bold = true;
  }
  Style style() const { return Style{fg, bg, bold}; }
  void reset() { *this = Cell{}; }
  bool operator==(const Cell&) const = default;
};

// Display width of one character (0, 1 or 2 cells), the screen's own (core::grid::char_width);
// control characters count 0, a tab 1.
int char_width(char32_t c);
// The columns a cell's symbol takes on the terminal: its first character's (what joins it adds
// none), 0 for the right half of a wide character.
int symbol_width(std::string_view symbol);
// Display width of a text as the cell writer draws it.
size_t display_width(std::string_view text);
// True for the characters the cell writer drops (C0 but tab, DEL, C1).
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// Where the last character of `text` begins as a cell holds it: with the marks, joiners and
// joined pictures the cell writer puts in the same cell (the screen's join rule). A control
// character (a line feed) is one of its own. text.size() for an empty text.
size_t last_character_start(std::string_view text);

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  // Resizes and blanks every cell.
  void resize(Rect area);
  // Blanks every cell (default style).
  void reset();

  Cell& at(uint16_t x, uint16_t y) { return cells_[index(x, y)]; }
  const Cell& at(uint16_t x, uint16_t y) const { return cells_[index(x, y)]; }
  const std::vector<Cell>& cells() const { return cells_; }

  // Writes `text` from (x, y), at most `max_width` cells and never past the right edge;
  // returns the column after the last cell written. Characters that do not fit are cut.
  uint16_t set_string(uint16_t x, uint16_t y, std::string_view text, const Style& style,
                      uint16_t max_width = UINT16_MAX);
  // Lays `style` over every cell of `area`.
  void set_style(Rect area, const Style& style);

  // For tests: each row as text (wide characters once, trailing blanks kept).
  std::vector<std::string> lines() const;

 private:
  size_t index(uint16_t x, uint16_t y) const {
    return size_t(y - area_.y) * area_.width + (x - area_.x);
  }
  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace vimo::cli::tui::toolkit
