#include "vimo/core/grid.hpp"

#include <gtest/gtest.h>

#include "vt_harness.hpp"

using namespace vimo::core;
using grid::Cell;
using grid::Grid;
using test_support::Screen;

namespace {

void put(Grid& g, std::u32string_view s) {
  for (char32_t c : s) g.put_char(c);
}

TEST(Grid, NewGridIsBlankAndDirty) {
  Grid g(20, 5);
  EXPECT_EQ(g.screen().size(), 100u);
  for (const Cell& c : g.screen()) EXPECT_EQ(c, (Cell{0x20, 0xE8E8E8FF, 0x000000FF, 0}));
  EXPECT_EQ(g.dirty, std::vector<uint8_t>(5, 1));
  EXPECT_EQ(g.scroll_bottom, 4);
  EXPECT_TRUE(g.cursor_visible);
  EXPECT_FALSE(g.alt_screen_active());
}

TEST(Grid, PendingWrapThenWrapOrCarriageReturn) {
  Grid g(20, 5);
  put(g, U"abcdefghijklmnopqrst");
  EXPECT_EQ(g.cursor_col, 20);
  EXPECT_EQ(g.cursor_row, 0);
  g.put_char(U'u');
  EXPECT_EQ(g.cell(1, 0).ch, U'u');
  EXPECT_EQ(g.cursor_col, 1);

  Grid h(20, 5);
  put(h, U"abcdefghijklmnopqrst");
  h.cursor_col = 0;  // carriage return
  h.put_char(U'X');
  EXPECT_EQ(h.cell(0, 0).ch, U'X');
  EXPECT_EQ(h.cursor_row, 0);
}

TEST(Grid, WideCharacterAtLastColumnWrapsFirst) {
  Grid g(20, 5);
  g.cursor_col = 19;
  g.pen.attrs = grid::BOLD;
  g.put_char(U'\u4E00');
  EXPECT_EQ(g.cell(0, 19), grid::BLANK);  // the old last column stays as it was
  EXPECT_EQ(g.cell(1, 0).ch, 0x4E00u);
  EXPECT_EQ(g.cell(1, 0).attrs, grid::BOLD | grid::WIDE);
  EXPECT_EQ(g.cell(1, 1), (Cell{0, grid::DEFAULT_FG, grid::DEFAULT_BG, grid::WIDE_SPACER}));
  EXPECT_EQ(g.cursor_col, 2);
  g.cursor_col = 18;
  g.put_char(U'\u4E01');
  EXPECT_EQ(g.cursor_col, 20);  // fits exactly: pending wrap
}

// Per code point, as wcwidth gives them: an emoji's variation selector and a ZWJ add none, a
// skin-tone modifier and a leading jamo are wide, a spacing vowel sign and a regional
// indicator narrow; what has no width (unassigned, a separator) counts 0.
TEST(Grid, CharWidths) {
  struct Case {
    char32_t c;
    int width;
  } cases[] = {{U'a', 1},     {0x7F, 1},     {0x9B, 1},    {0x0301, 0},  {0x200B, 0},   {0x200D, 0},
               {0xFE0F, 0},   {0xFE0E, 0},   {0x4E00, 2},  {0xFF01, 2},  {0x1F600, 2},  {0x00E9, 1},
               {0x2764, 1},   {0x1F3FD, 2},  {0x1F1EF, 1}, {0x093E, 1},  {0x1100, 2},   {0x1161, 0},
               {0x11A8, 0},   {0x0378, 0},   {0x2028, 0},  {0xE000, 1},  {0x10FFFF, 0}, {0x3099, 0}};
  for (auto [c, width] : cases) EXPECT_EQ(grid::char_width(c), width) << std::hex << uint32_t(c);
}

TEST(Grid, CombiningMarkTargets) {
  Grid g(10, 6);
  g.compose_combining(0x0301);  // at (0, 0): dropped
  EXPECT_EQ(g.screen(), Grid(10, 6).screen());

  g.put_char(U'e');
  g.compose_combining(0x0301);  // kept as printed, never composed
  EXPECT_EQ(g.cluster_chars(g.cell(0, 0).ch), U"e\u0301");
  EXPECT_EQ(g.cursor_col, 1);

  g.put_char(U'\u4E00');
  g.compose_combining(0x0301);  // after a right half: joins the wide character
  EXPECT_EQ(g.cluster_chars(g.cell(0, 1).ch), U"\u4E00\u0301");
  EXPECT_EQ(g.cell(0, 2).ch, 0u);

  // Column 0 of a later row: the cursor was moved there, nothing stands before it.
  g.cursor_row = 4;
  g.cursor_col = 9;
  g.put_char(U'a');
  g.cursor_row = 5;
  g.cursor_col = 0;
  g.compose_combining(0x0301);
  EXPECT_EQ(g.cell(4, 9).ch, U'a');
  EXPECT_EQ(g.cell(5, 0), grid::BLANK);

  // Pending wrap: the mark joins the last column.
  Grid p(3, 2);
  put(p, U"abe");
  p.compose_combining(0x0301);
  EXPECT_EQ(p.cluster_chars(p.cell(0, 2).ch), U"e\u0301");
}

TEST(Grid, ScrollbackOnlyFromFullScreenPrimary) {
  Screen full(10, 3);
  full.feed("1\r\n2\r\n3\r\n4");
  EXPECT_EQ(full.text(), "2|3|4");
  ASSERT_EQ(full.grid.scrollback.size(), 1u);
  EXPECT_EQ(full.grid.scrollback[0][0].ch, U'1');

  Screen region(10, 12);
  region.feed("\x1b[3;11r");
  for (int i = 0; i < 20; ++i) region.feed("x\n");
  EXPECT_TRUE(region.grid.scrollback.empty());

  Screen alt(10, 3);
  alt.feed("\x1b[?1049h");
  for (int i = 0; i < 10; ++i) alt.feed("x\n");
  EXPECT_TRUE(alt.grid.scrollback.empty());
}

TEST(Grid, ScrollbackCapKeepsNewest) {
  Grid g(4, 1);
  for (int i = 0; i < 5001; ++i) {
    g.cursor_col = 0;
    g.put_char(char32_t(U'0' + i % 10));
    g.line_feed();
  }
  ASSERT_EQ(g.scrollback.size(), 5000u);
  EXPECT_EQ(g.scrollback.front()[0].ch, U'1');  // line 0 is gone
  EXPECT_EQ(g.scrollback.back()[0].ch, U'0');
}

TEST(Grid, ScrollbackSnapshotWindowAndWidth) {
  Grid g(3, 1);
  for (int i = 1; i <= 50; ++i) {
    g.row_data(0)[0].ch = char32_t(i);
    g.line_feed();
  }
  auto all = g.scrollback_snapshot(0, 200);
  ASSERT_EQ(all.size(), 150u);
  EXPECT_EQ(all[0].ch, 1u);
  auto mid = g.scrollback_snapshot(10, 5);
  ASSERT_EQ(mid.size(), 15u);
  EXPECT_EQ(mid[0].ch, 36u);
  EXPECT_EQ(mid[12].ch, 40u);
  EXPECT_TRUE(g.scrollback_snapshot(50, 1).empty());
  EXPECT_TRUE(g.scrollback_snapshot(0, 0).empty());

  // Stored lines keep their width; snapshots pad or cut to the grid's.
  g.scrollback.push_back(std::vector<Cell>(1, Cell{U'w', 1, 2, 0}));
  g.scrollback.push_back(std::vector<Cell>(5, Cell{U'l', 1, 2, 0}));
  auto two = g.scrollback_snapshot(0, 2);
  ASSERT_EQ(two.size(), 6u);
  EXPECT_EQ(two[0].ch, U'w');
  EXPECT_EQ(two[1], grid::BLANK);
  EXPECT_EQ(two[5].ch, U'l');
}

TEST(Grid, ScrollRegionMovesOnlyItsRowsAndBlanksWithDefaults) {
  Screen s(5, 5);
  s.feed("a\r\nb\r\nc\r\nd\r\ne\x1b[41m\x1b[2;4r\x1b[4;1H\n");
  EXPECT_EQ(s.text(), "a|c|d||e");
  EXPECT_EQ(s.grid.cell(3, 0), grid::BLANK);  // not the pen's red background
  EXPECT_EQ(s.grid.cursor_row, 3);
}

// Whole-screen scrolls turn the screen's row ring; what follows must see rows in screen order.
TEST(Grid, RowOrderHoldsAfterWholeScreenScrolls) {
  Screen s(5, 4);
  s.feed("1\r\n2\r\n3\r\n4\r\n5\r\n6");
  EXPECT_EQ(s.text(), "3|4|5|6");
  s.feed("\x1b[2;3r\x1b[3;1H\n");  // a region scroll inside the turned ring
  EXPECT_EQ(s.text(), "3|5||6");
  s.feed("\x1b[?1049hxyz\x1b[?1049l");
  EXPECT_EQ(s.text(), "3|5||6");
  s.feed("\x1b[r\x1b[4;1H\n7");
  EXPECT_EQ(s.text(), "5||6|7");
  ASSERT_EQ(s.grid.scrollback.size(), 3u);
  EXPECT_EQ(s.grid.scrollback[2][0].ch, U'3');
  const std::vector<Cell> screen = s.grid.screen();
  EXPECT_EQ(screen[0].ch, U'5');
  EXPECT_EQ(screen[15].ch, U'7');
  s.grid.capture_viewport_frame();
  EXPECT_EQ(s.grid.frames.back(), screen);
  s.feed("\x1b[2J");
  EXPECT_EQ(s.text(), "|||");
}

TEST(Grid, LineFeedBelowRegionOnLastRowDoesNothing) {
  Screen s(5, 5);
  s.feed("\x1b[1;3r\x1b[5;2Hx\n");
  EXPECT_EQ(s.grid.cursor_row, 4);
  EXPECT_EQ(s.grid.cursor_col, 2);
  EXPECT_EQ(s.line(4), " x");
}

TEST(Grid, AlternateScreenRestoresPrimaryExactly) {
  Screen s(10, 4);
  s.feed("\x1b[1;31mhello\x1b[?25l");
  Grid before = s.grid;
  s.feed("\x1b[?1049h");
  EXPECT_EQ(s.text(), "|||");
  EXPECT_EQ(s.grid.cursor_col, 5);  // the cursor stays where it was
  s.feed("\x1b[H");
  s.feed("\x1b[0mother\x1b[?25h\x1b[?1049h");  // a second enter keeps the first save
  s.feed("\x1b[?1049l");
  EXPECT_EQ(s.grid.screen(), before.screen());
  EXPECT_EQ(s.grid.cursor_col, 5);
  EXPECT_EQ(s.grid.pen, before.pen);
  EXPECT_FALSE(s.grid.cursor_visible);
  s.feed("\x1b[3;8H\x1b[?1049l");  // leaving again keeps the screen and gives the cursor back
  EXPECT_EQ(s.grid.screen(), before.screen());
  EXPECT_EQ(s.grid.cursor_col, 5);
  EXPECT_EQ(s.grid.cursor_row, 0);
}

TEST(Grid, SaveAndRestoreCursor) {
  Grid g(10, 4);
  g.cursor_col = 3;
  g.restore_cursor();  // without a save: home with the default pen
  EXPECT_EQ(g.cursor_col, 0);
  g.cursor_col = 7;
  g.cursor_row = 2;
  g.pen = {grid::BOLD, 1, 2};
  g.save_cursor();
  for (int i = 0; i < 2; ++i) {
    g.cursor_col = 0;
    g.cursor_row = 0;
    g.pen = {};
    g.restore_cursor();
    EXPECT_EQ(g.cursor_col, 7);
    EXPECT_EQ(g.cursor_row, 2);
    EXPECT_EQ(g.pen, (grid::Pen{grid::BOLD, 1, 2}));
  }
}

TEST(Grid, EraseLineRightInPendingWrapErasesNothing) {
  Grid g(3, 1);
  put(g, U"abc");
  g.dirty[0] = 0;
  g.erase_line_right();
  EXPECT_EQ(g.cell(0, 2).ch, U'c');
  EXPECT_EQ(g.dirty[0], 1);
}

TEST(Grid, FrameHistoryCapAndAlternateScreen) {
  Grid g(4, 2);
  for (int i = 0; i < 401; ++i) {
    g.row_data(0)[0].ch = char32_t(i);
    g.capture_viewport_frame();
  }
  ASSERT_EQ(g.frames.size(), 400u);
  EXPECT_EQ(g.frames.front()[0].ch, 1u);
  EXPECT_EQ(g.frames.back()[0].ch, 400u);
  g.enter_alt_screen();
  g.capture_viewport_frame();
  EXPECT_EQ(g.frames.size(), 400u);
}

}  // namespace
