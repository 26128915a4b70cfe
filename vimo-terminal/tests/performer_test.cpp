#include "vimo/core/performer.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vimo/text.hpp"
#include "vt_harness.hpp"

using namespace vimo::core;
using grid::Cell;
using test_support::Screen;

namespace {

std::string q(std::string_view s) { return vimo::text::quoted(s); }

TEST(Performer, CursorMotion) {
  struct Case {
    std::string input;
    uint16_t row, col;
  } cases[] = {
      {"\x1b[3;1H\x1b[A", 1, 0},
      {"\x1b[3;1H\x1b[0A", 1, 0},
      {"\x1b[3;1H\x1b[1A", 1, 0},
      {"\x1b[3;1H\x1b[5A", 0, 0},
      {"\x1b[10;5H", 9, 4},
      {"\x1b[5;5H\x1b[H", 0, 0},
      {"\x1b[5;5H\x1b[0;0H", 0, 0},
      {"\x1b[999;999H", 23, 79},
      {"\x1b[7;3f", 6, 2},
      {"\x1b[65535C", 0, 79},
      {"\x1b[65535B", 23, 0},
      {"\x1b[5;10H\x1b[3D\x1b[20D", 4, 0},
      {"\x1b[5;5H\x1b[2;5r", 0, 0},        // a scroll region homes the cursor
      {"\x1b[5;5H\x1b[r", 0, 0},
      {"abc\b", 0, 2},
      {"\x1b[1;80Hx\b", 0, 79},           // from pending wrap back onto the last column
      {"\x1b[1;80Hx\x1b[C", 0, 79},       // forward ends a pending wrap
      {"\x1b[1;80Hx\x1b[B", 1, 79},       // so do down and up
      {"\x1b[2;80Hx\x1b[A", 0, 79},
      {"\x1b[3;80Hx\x1b[2K", 2, 80},      // erasing the line keeps it
      {"\x1b[5;10r\x1b[7;1H\x1b[9A", 4, 0},  // up and down stop at the region's edges
      {"\x1b[5;10r\x1b[7;1H\x1b[9B", 9, 0},
      {"\x1b[5;10r\x1b[2;1H\x1b[9A", 0, 0},  // outside it they stop at the screen's
      {"\x1b[5;10r\x1b[12;1H\x1b[99B", 23, 0},
      {"\x1b[5;10r\x1b[?6h\x1b[2;3H", 5, 2}, // origin mode counts rows from the region's top
      {"\x1b[5;10r\x1b[?6h\x1b[99;1H", 9, 0},
      {"\x1b[5;10r\x1b[?6h\x1b[3d", 6, 0},
      {"\x1b[5;10r\x1b[?6h\x1b[3;3H\x1b[?6l", 0, 0},
      {"\x1b[3;7H\x1b[2E", 4, 0},
      {"\x1b[3;7H\x1b[2F", 0, 0},
      {"\x1b[3;7H\x1b[20G", 2, 19},
      {"\x1b[3;7H\x1b[20`", 2, 19},
      {"\x1b[3;7H\x1b[4a", 2, 10},
      {"\x1b[3;7H\x1b[5d", 4, 6},
      {"\x1b[3;7H\x1b[5e", 7, 6},
      {"\x1b[5;10r\x1b[7;7H\x1b[9e", 9, 6},  // VPR stops at the region's bottom, as CUD does
      {"\x1b[3;7H\x1b[2I", 2, 16},
      {"\x1b[3;20H\x1b[2Z", 2, 8},
      {"\x1b[3;20H\x1b[9Z", 2, 0},
      {"\x1b[3;7H\x1bM\x1b" "D\x1b" "D", 3, 6},
      {"\x1b[3;7H\x1b" "E", 3, 0},
      {"\x1b[1;4H\t", 0, 8},
      {"\x1b[1;9H\t", 0, 16},
      {"\x1b[1;76H\t", 0, 79},
      {"\x1b[1;80Hx\t", 0, 80},          // a tab keeps a pending wrap
      {"\x1b[5;7H\n", 5, 6},              // line feed keeps the column
      {"\x1b[5;7H\x0b\x0c", 6, 6},
      {"\x1b[2;3H\x1b" "7\x1b[9;9H\x1b" "8", 1, 2},
      {"\x1b[9;9H\x1b" "8", 0, 0},        // a restore without a save goes home
      {"\x1b[1;80Hx\x1b" "7\x1b[5;5H\x1b" "8", 0, 80},  // and a saved pending wrap comes back
      {"\x1b[2;3H\x1b[s\x1b[9;9H\x1b[u", 1, 2},
  };
  for (const auto& c : cases) {
    Screen s(80, 24);
    s.feed(c.input);
    EXPECT_EQ(s.grid.cursor_row, c.row) << q(c.input);
    EXPECT_EQ(s.grid.cursor_col, c.col) << q(c.input);
  }
}

TEST(Performer, BackspaceFromPendingWrapLandsOnLastColumn) {
  Screen s(80, 24);
  s.feed("\x1b[1;80Hx");
  EXPECT_EQ(s.grid.cursor_col, 80);
  s.feed("\b");
  EXPECT_EQ(s.grid.cursor_col, 79);
}

TEST(Performer, SelectGraphicRendition) {
  constexpr uint32_t FG = grid::DEFAULT_FG, BG = grid::DEFAULT_BG;
  struct Case {
    std::string input;
    uint32_t fg, bg, attrs;
  } cases[] = {
      {"\x1b[1;2;3;4;7;9m", FG, BG, grid::BOLD | grid::DIM | grid::ITALIC | grid::UNDERLINE | grid::INVERSE | grid::STRIKE},
      {"\x1b[1;2;3;4;7;9;22;23;24;27;29m", FG, BG, 0},
      {"\x1b[1;31;42m\x1b[m", FG, BG, 0},
      {"\x1b[31;42m", 0xCC241DFF, 0x98971AFF, 0},
      {"\x1b[97;100m", 0xFBF1C7FF, 0x928374FF, 0},
      {"\x1b[31;42;39;49m", FG, BG, 0},
      {"\x1b[>4;1m", FG, BG, 0},                      // a key-modifier setting, not a rendition
      {"\x1b[?4m", FG, BG, 0},
      {"\x1b[4:3m", FG, BG, grid::UNDERLINE},          // an underline style, not italic
      {"\x1b[4m\x1b[4:0m", FG, BG, 0},
      {"\x1b[1:2m", FG, BG, 0},                       // sub-parameters of another code: not understood
      {"\x1b[38:2::10:20:30m", 0x0A141EFF, BG, 0},    // with the colour space left empty
      {"\x1b[38:2:0:10:20:30;1m", 0x0A141EFF, BG, grid::BOLD},
      {"\x1b[48:5:196m", FG, 0xFF0000FF, 0},
      {"\x1b[38:5m", FG, BG, 0},
      {"\x1b[38;5;196m", 0xFF0000FF, BG, 0},
      {"\x1b[38;5;244m", 0x808080FF, BG, 0},
      {"\x1b[48;5;300m", FG, 0x00D7D7FF, 0},
      {"\x1b[38;5;9m", 0xFB4934FF, BG, 0},
      {"\x1b[38;5;16m", 0x000000FF, BG, 0},
      {"\x1b[38;2;10;20;30m", 0x0A141EFF, BG, 0},
      {"\x1b[38:2:10:20:30m", 0x0A141EFF, BG, 0},
      {"\x1b[48;5m", FG, BG, 0},
      {"\x1b[38;2;1;2m", FG, BG, 0},
      {"\x1b[38;7;1m", FG, BG, grid::BOLD},           // unknown form: only the form is consumed
      {"\x1b[38;2;300;0;0m", 0x2C0000FF, BG, 0},      // formed in 32 bits as given
      {"\x1b[5;8;21;53m", FG, BG, 0},
  };
  for (const auto& c : cases) {
    Screen s(20, 2);
    s.feed(c.input);
    EXPECT_EQ(s.grid.pen, (grid::Pen{c.attrs, c.fg, c.bg})) << q(c.input);
  }
}

TEST(Performer, PrintedCellsTakeThePen) {
  Screen s(20, 2);
  s.feed("\x1b[1;38;2;1;2;3;44mA");
  EXPECT_EQ(s.grid.cell(0, 0), (Cell{U'A', 0x010203FF, 0x458588FF, grid::BOLD}));
}

// What each screen holds after the erase; the screen text of the rest is held against tmux.
TEST(Performer, EraseBlanksTakeDefaultColoursAndScrollbackClearsAlone) {
  Screen s(10, 3);
  s.feed("1\r\n2\r\n3\r\nabcdef\r\nghij\x1b[44m\x1b[2;3H\x1b[1K");
  EXPECT_EQ(s.text(), "3|   def|ghij");
  EXPECT_EQ(s.grid.cell(1, 0), grid::BLANK);
  ASSERT_EQ(s.grid.scrollback.size(), 2u);
  s.feed("\x1b[3J");
  EXPECT_EQ(s.text(), "3|   def|ghij");
  EXPECT_TRUE(s.grid.scrollback.empty());
  s.feed("\x1b[2J");
  for (const Cell& c : s.grid.screen()) EXPECT_EQ(c, grid::BLANK);
  EXPECT_EQ(s.grid.cursor_col, 2);
}

TEST(Performer, ScrollRegionParameters) {
  struct Case {
    std::string input;
    uint16_t top, bottom;
  } cases[] = {
      {"\x1b[3;5r", 2, 4}, {"\x1b[3;5r\x1b[r", 0, 9}, {"\x1b[0;0r", 0, 9}, {"\x1b[4;99r", 3, 9},
      // fewer than two rows: refused
      {"\x1b[5;3r", 0, 9}, {"\x1b[3;5r\x1b[4;4r", 2, 4}, {"\x1b[10;99r", 0, 9},
  };
  for (const auto& c : cases) {
    Screen s(10, 10);
    s.feed(c.input);
    EXPECT_EQ(s.grid.scroll_top, c.top) << q(c.input);
    EXPECT_EQ(s.grid.scroll_bottom, c.bottom) << q(c.input);
    EXPECT_EQ(s.grid.cursor_row, 0);
  }
}

TEST(Performer, PrivateModes) {
  Screen s(10, 3);
  s.feed("\x1b[?25l");
  EXPECT_FALSE(s.grid.cursor_visible);
  s.feed("\x1b[?1;25h\x1b[?1000;1002;1006;2004h");
  EXPECT_TRUE(s.grid.cursor_visible);
  EXPECT_TRUE(s.grid.app_cursor_keys);
  EXPECT_TRUE(s.grid.mouse_tracking && s.grid.mouse_button_motion && s.grid.mouse_sgr && s.grid.bracketed_paste);
  s.feed("\x1b[?1000:2004l");  // sub-parameters count as values too
  EXPECT_FALSE(s.grid.mouse_tracking);
  EXPECT_FALSE(s.grid.bracketed_paste);
  s.feed("\x1b[25l\x1b[?25J");  // neither a non-private "l" nor another private final does anything
  EXPECT_TRUE(s.grid.cursor_visible);
  s.feed("\x1b[?1049l");  // leaving without entering
  EXPECT_FALSE(s.grid.alt_screen_active());
  for (const char* mode : {"47", "1047", "1049"}) {
    Screen a(10, 3);
    a.feed("x\x1b[?" + std::string(mode) + "hy");
    EXPECT_TRUE(a.grid.alt_screen_active());
    EXPECT_EQ(a.line(0), " y");  // the cursor stays where it was
    a.feed("\x1b[?" + std::string(mode) + "l");
    EXPECT_EQ(a.line(0), "x");
    // Only 1049 gives the cursor back.
    EXPECT_EQ(a.grid.cursor_col, std::string(mode) == "1049" ? 1 : 2) << mode;
  }
}

// Only 1049 saves and restores the cursor, and its save outlives the alternate screen: leaving
// again on the primary screen restores it again, as dialog's last reset relies on.
TEST(Performer, ScreenSwitchesRestoreTheCursorOnlyFor1049) {
  const struct {
    const char* input;
    std::vector<std::string> rows;
    uint16_t cursor_row, cursor_col;
  } cases[] = {
      {"abc\x1b[?1049h\x1b[3;5HXYZ\x1b[?1049l\x1b[4;8H\x1b[?1049lQ", {"abcQ", "", ""}, 0, 4},
      {"\x1b[?1049hl\x1b[?47lZ", {" Z", "", ""}, 0, 2},
      {"ab\x1b[?1049h\x1b[3;3H\x1b[?1047lQ", {"ab", "", "  Q"}, 2, 3},
      {"ab\x1b[?47h\x1b[3;3H\x1b[?1049lQ", {"ab", "", "  Q"}, 2, 3},
      {"ab\x1b[?1049h\x1b[?1049l\x1b[3;3H\x1b[?1047h\x1b[?1047lQ", {"ab", "", "  Q"}, 2, 3},
      {"abc\x1b[?1049h\x1b[2;5H\x1b[?1049h\x1b[?1049lQ", {"abcQ", "", ""}, 0, 4},
      {"ab\x1b[3;3H\x1b[?1049lQ", {"ab", "", "  Q"}, 2, 3},
  };
  for (const auto& c : cases) {
    Screen s(10, 4);
    s.feed(c.input);
    for (uint16_t r = 0; r < 3; ++r) EXPECT_EQ(s.line(r), c.rows[r]) << q(c.input) << " row " << r;
    EXPECT_EQ(s.grid.cursor_row, c.cursor_row) << q(c.input);
    EXPECT_EQ(s.grid.cursor_col, c.cursor_col) << q(c.input);
  }
}

TEST(Performer, TitlesAndBells) {
  struct Case {
    std::string input;
    std::vector<std::string> titles;
    size_t bells;
  } cases[] = {
      {"\x1b]0;build\x07", {"build"}, 0},
      {"\x1b]2;a;b\x1b\\", {"a"}, 0},
      {"\x1b]1;x\x07\x1b]0\x07", {}, 0},
      {"\x1b]0;one\x07\x1b]2;two\x07", {"one", "two"}, 0},
      {"\x07\x07x\x07", {}, 3},
      {"\x1b]2;caf\xc3\xa9 \xff\x07", {"caf\u00e9 \uFFFD"}, 0},
      {"\x1b]7;file:///\x07\x1b]00;no\x07", {}, 0},
  };
  for (const auto& c : cases) {
    Screen s(10, 2);
    s.feed(c.input);
    EXPECT_EQ(s.titles(), c.titles) << q(c.input);
    EXPECT_EQ(s.bells(), c.bells) << q(c.input);
  }
}

// The answers to a program's queries, in order; nothing else is a reply.
TEST(Performer, QueriesAreAnswered) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"\x1b[5n", {"\x1b[0n"}},
      {"\x1b[3;7H\x1b[6n", {"\x1b[3;7R"}},
      {"\x1b[6n\x1b[2;3H\x1b[6n", {"\x1b[1;1R", "\x1b[2;3R"}},
      {"\x1b[1;80Hx\x1b[6n", {"\x1b[1;80R"}},  // a pending wrap reports the last column
      {"\x1b[c", {"\x1b[?1;2c"}},
      {"\x1b[0c", {"\x1b[?1;2c"}},
      {"\x1b[>c", {"\x1b[>84;0;0c"}},
      {"\x1b[>0c", {"\x1b[>84;0;0c"}},
      {"\x1b[n\x1b[1c\x1b[>1c\x1b[=c\x1b[?6n\x1b[?5n\x1b[7n", {}},
  };
  for (const auto& [input, answers] : cases) {
    Screen s(80, 24);
    s.feed(input);
    std::vector<std::string> replies;
    for (const auto& e : s.events)
      if (e.kind == performer::PerformerEvent::Kind::Reply) replies.push_back(e.text);
    EXPECT_EQ(replies, answers) << q(input);
  }
}

// In origin mode the cursor's row counts from the scroll region's top.
TEST(Performer, CursorReportFollowsOriginMode) {
  Screen s(80, 24);
  s.feed("\x1b[5;20r");
  s.grid.cursor_row = 6;
  s.grid.cursor_col = 2;
  s.grid.origin_mode = true;
  s.feed("\x1b[6n");
  s.grid.origin_mode = false;
  s.feed("\x1b[6n");
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0].text, "\x1b[3;3R");
  EXPECT_EQ(s.events[1].text, "\x1b[7;3R");
}

TEST(Performer, WideAndCombiningThroughTheParser) {
  Screen s(5, 3);
  s.feed("abcd\xe4\xb8\x80" "e\xcc\x81\xe4\xb8\x80\xcc\x81");
  EXPECT_EQ(s.line(0), "abcd");
  EXPECT_EQ(s.line(1), "\u4e00e\u0301\u4e00\u0301");
  EXPECT_EQ(s.grid.cursor_col, 5);
  s.feed("\x1b[3;1H\xcc\x81");  // column 0 of row 2: nothing stands before the cursor
  EXPECT_EQ(s.line(1), "\u4e00e\u0301\u4e00\u0301");
  EXPECT_EQ(s.line(2), "");
}

// Overwriting or erasing one half of a wide character blanks its other half.
TEST(Performer, OverwrittenHalfOfAWideCharacterBlanksTheOther) {
  const std::string wide = "\xe4\xb8\xad", other = "\xe4\xb8\x80";
  const std::pair<std::string, std::string> cases[] = {
      {wide + "ab|\rx", "x ab|"},                                   // left half overwritten
      {wide + "ab\r\x1b[Cy", " yab"},                              // right half overwritten
      {"a" + wide + "b\r\x1b[Cx", "ax b"},                          // ASCII run over a left half
      {wide + wide + "\r\x1b[C" + other, " " + other},              // halves of two, by a wide one
      {wide + "ab\r\x1b[C\x1b[K", ""},                              // erased from the right half
      {"ab" + wide + "\r\x1b[3C\x1b[K", "ab"},                      // erased from a right half after text
      {wide + "ab\r" + other, other + "ab"},                         // a whole pair replaced
  };
  for (const auto& [input, line] : cases) {
    Screen s(10, 2);
    s.feed(input);
    EXPECT_EQ(s.line(0), line) << q(input);
    for (uint16_t c = 0; c < 10; ++c) {
      const uint32_t attrs = s.grid.cell(0, c).attrs;
      if (attrs & grid::WIDE) {
        EXPECT_TRUE(c + 1 < 10 && (s.grid.cell(0, c + 1).attrs & grid::WIDE_SPACER)) << q(input) << c;
      }
      if (attrs & grid::WIDE_SPACER) {
        EXPECT_TRUE(c > 0 && (s.grid.cell(0, c - 1).attrs & grid::WIDE)) << q(input) << c;
      }
    }
  }
}

// Sequences with a marker or intermediate of their own are other functions, not the
// plain one with the same final.
TEST(Performer, UnsupportedSequencesAreIgnored) {
  Screen s(10, 2);
  s.feed("a\x1b[3;5H\x1b[s\x1b[1;2H\x1b[>4;2m\x1b[=5u\x1b[?u\x1b[2 q\x1b[?2026h\x1b(A\x1b#3\x1bP1$qm\x1b\\b");
  EXPECT_EQ(s.text(), "ab|");
  EXPECT_EQ(s.grid.pen, grid::Pen{});
}

TEST(Performer, ModesAndTabStopsAndTheirResets) {
  Screen s(20, 4);
  s.feed("\x1b[4h\x1b[?7l\x1b[?6h\x1b[3g\x1b[1;6H\x1bH\x1b[1;3r\x1b[1m\x1b(0\x1b" "7");
  EXPECT_TRUE(s.grid.insert_mode);
  EXPECT_FALSE(s.grid.auto_wrap);
  EXPECT_TRUE(s.grid.origin_mode);
  s.feed("\r\t");
  EXPECT_EQ(s.grid.cursor_col, 5);
  s.feed("\t");
  EXPECT_EQ(s.grid.cursor_col, 19);  // no stop left: the last column
  s.feed("\x1b[!p");
  EXPECT_FALSE(s.grid.insert_mode);
  EXPECT_TRUE(s.grid.auto_wrap);
  EXPECT_FALSE(s.grid.origin_mode);
  EXPECT_EQ(s.grid.pen, grid::Pen{});
  EXPECT_EQ(s.grid.scroll_bottom, 3);
  EXPECT_EQ(s.grid.active_charset_set(), grid::Charset::Ascii);
  EXPECT_FALSE(s.grid.saved_cursor.has_value());
  s.feed("\r\t");
  EXPECT_EQ(s.grid.cursor_col, 5);  // a soft reset keeps the tab stops
  s.feed("\x1b[?6h\x1b[2;3r\x1b[?7l\x1b[4h\x1b(0\x1b" "c");
  EXPECT_EQ(s.text(), "|||");
  EXPECT_EQ(s.grid.cursor_col, 0);
  EXPECT_TRUE(s.grid.auto_wrap && !s.grid.origin_mode && !s.grid.insert_mode);
  EXPECT_EQ(s.grid.scroll_bottom, 3);
  s.feed("\t");
  EXPECT_EQ(s.grid.cursor_col, 8);  // a full reset brings the stops every 8 back
}

// Any input fed one byte at a time gives the same grid as fed at once.
TEST(Performer, ByteAtATimeMatchesWhole) {
  std::vector<std::string> inputs = {
      "plain text that wraps around the narrow grid\r\n and more\n\n\n\n\n\n",
      "\x1b[1;31mred\x1b[0m \x1b[38;2;1;2;3;48;5;200mrgb\x1b[m\x1b[2;3r\x1b[3;1H\n\n\nx",
      "\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89 e\xcc\x81 \xf0\x9f\x98\x80\xe2\x80\x8b\xc3\x28",
      "\x1b]0;t\xc3\xa9tle\x07\x1b[?1049hALT\x1b[?1049l\x1b" "7\x1b[5;5H\x1b" "8\x07",
  };
  std::mt19937 rng(7);
  std::string random;
  static constexpr char alphabet[] = "\x1b[;0123456789mHJKr?hl\n\r\x07\xe4\xb8\x80 a";
  for (int i = 0; i < 4000; ++i) random += char(rng() % 3 ? alphabet[rng() % (sizeof alphabet - 1)] : rng() % 256);
  inputs.push_back(random);
  for (const auto& input : inputs) {
    Screen whole(12, 5), bytes(12, 5);
    whole.feed(input);
    for (char c : input) bytes.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytes.grid.screen(), whole.grid.screen()) << q(input);
    EXPECT_EQ(bytes.grid.cursor_col, whole.grid.cursor_col);
    EXPECT_EQ(bytes.grid.cursor_row, whole.grid.cursor_row);
    EXPECT_EQ(bytes.grid.pen, whole.grid.pen);
    EXPECT_EQ(bytes.grid.scrollback, whole.grid.scrollback);
    EXPECT_EQ(bytes.events, whole.events);
  }
}

}  // namespace
