#pragma once
// Shared by the stress run and the libFuzzer target: feeds one input through parser,
// performer and grid, whole and in pieces, and checks the grid's invariants.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "vimo/core/grid.hpp"
#include "vimo/core/parser.hpp"
#include "vimo/core/performer.hpp"

namespace vimo::core::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "vt check failed: %s\n", what);
  std::abort();
}

inline bool is_control(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Only characters are stored, a cluster is bounded and in the grid's store, and every wide
// cell has its right half.
inline void check_cells(const grid::Grid& g, const grid::Cell* cells, size_t n, size_t cols) {
  for (size_t i = 0; i < n; ++i) {
    const grid::Cell& cell = cells[i];
    if (cell.ch & grid::CLUSTER) {
      const std::u32string_view chars = g.cluster_chars(cell.ch);
      if (chars.size() < 2 || chars.size() > grid::max_cluster_chars) fail("cluster length");
      for (char32_t c : chars) {
        if (is_control(c)) fail("control in a cluster");
      }
    } else if (cell.ch == 0) {
      if (!(cell.attrs & grid::WIDE_SPACER)) fail("empty cell that is no right half");
    } else if (is_control(cell.ch)) {
      fail("control in a cell");
    }
    const bool last_column = cols && i % cols == cols - 1;
    if ((cell.attrs & grid::WIDE) && !last_column && !(cells[i + 1].attrs & grid::WIDE_SPACER)) fail("wide cell alone");
  }
}

inline void check_cells(const grid::Grid& g, const std::vector<grid::Cell>& cells, size_t cols) {
  check_cells(g, cells.data(), cells.size(), cols);
}

// Looked at after every piece of a feed, so the rows are read where they lie, not copied.
inline void check_invariants(const grid::Grid& g) {
  for (uint16_t r = 0; r < g.rows; ++r) check_cells(g, g.row_data(r), g.cols, g.cols);
  if (g.alt_screen) check_cells(g, g.alt_screen->cells, g.cols);
  if (g.dirty.size() != g.rows) fail("dirty size");
  if (g.cursor_col > g.cols) fail("cursor column");
  if (g.cursor_row >= g.rows) fail("cursor row");
  if (g.scroll_top > g.scroll_bottom || g.scroll_bottom >= g.rows) fail("scroll region");
  if (g.scrollback.size() > grid::Grid::scrollback_limit) fail("scrollback limit");
  if (g.tab_stops.size() != g.cols) fail("tab stops size");
  for (size_t i = 0; i < g.scrollback.size(); ++i) {
    if (g.scrollback.width(i) != g.cols) fail("scrollback line width");
  }
}

// The screen's size, and every wide character with its right half and no right half alone;
// looked at once per feed, as it reads every cell.
inline void check_wide_pairs(const grid::Grid& g) {
  if (g.screen().size() != size_t(g.cols) * g.rows) fail("cells size");
  for (uint16_t r = 0; r < g.rows; ++r) {
    for (uint16_t c = 0; c < g.cols; ++c) {
      const bool wide = g.cell(r, c).attrs & grid::WIDE;
      const bool spacer_next = c + 1 < g.cols && (g.cell(r, c + 1).attrs & grid::WIDE_SPACER);
      if (wide && g.cols > 1 && !spacer_next) fail("wide character without its right half");
      if ((g.cell(r, c).attrs & grid::WIDE_SPACER) && (c == 0 || !(g.cell(r, c - 1).attrs & grid::WIDE)))
        fail("right half without its wide character");
    }
  }
}

inline bool same_grid(const grid::Grid& a, const grid::Grid& b) {
  return a.screen() == b.screen() && a.cursor_col == b.cursor_col && a.cursor_row == b.cursor_row && a.pen == b.pen &&
         a.scroll_top == b.scroll_top && a.scroll_bottom == b.scroll_bottom && a.scrollback == b.scrollback &&
         a.alt_screen.has_value() == b.alt_screen.has_value() && a.screen_switch_cursor == b.screen_switch_cursor &&
         a.cursor_visible == b.cursor_visible &&
         a.bracketed_paste == b.bracketed_paste && a.mouse_tracking == b.mouse_tracking &&
         a.mouse_button_motion == b.mouse_button_motion && a.mouse_sgr == b.mouse_sgr &&
         a.app_cursor_keys == b.app_cursor_keys && a.auto_wrap == b.auto_wrap && a.origin_mode == b.origin_mode &&
         a.insert_mode == b.insert_mode && a.tab_stops == b.tab_stops && a.charsets == b.charsets &&
         a.active_charset == b.active_charset;
}

inline void feed(grid::Grid& g, std::string_view input) {
  std::vector<performer::PerformerEvent> events;
  parser::Parser parser;
  performer::GridPerformer performer(g, events);
  parser.advance(performer, input);
}

// The first two bytes choose the size (2-41 columns, 1-12 rows) and the piece length.
inline void exercise(const uint8_t* data, size_t size) {
  if (size < 3) return;
  uint16_t cols = uint16_t(2 + data[0] % 40);
  uint16_t rows = uint16_t(1 + data[1] % 12);
  size_t piece = 1 + data[2] % 17;
  std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);

  grid::Grid whole(cols, rows), pieces(cols, rows);
  std::vector<performer::PerformerEvent> whole_events, piece_events;
  {
    parser::Parser parser;
    performer::GridPerformer performer(whole, whole_events);
    parser.advance(performer, input);
  }
  {
    parser::Parser parser;
    performer::GridPerformer performer(pieces, piece_events);
    for (size_t pos = 0; pos < input.size(); pos += piece) {
      parser.advance(performer, input.substr(pos, piece));
      check_invariants(pieces);
    }
  }
  check_invariants(whole);
  check_wide_pairs(whole);
  check_wide_pairs(pieces);
  for (size_t i = 0; i < whole.scrollback.size(); ++i) check_cells(whole, whole.scrollback[i], cols);
  if (!same_grid(whole, pieces)) fail("whole and piecewise feeds differ");
  if (whole_events != piece_events) fail("whole and piecewise events differ");
  whole.capture_viewport_frame();
  for (size_t i = 0; i < whole.frames.size(); ++i) check_cells(whole, whole.frames[i], cols);
  auto lines = whole.scrollback_snapshot(data[0], data[1]);
  if (lines.size() % cols != 0) fail("scrollback snapshot width");
}

}  // namespace vimo::core::fuzz
