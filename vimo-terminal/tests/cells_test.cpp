// What becomes a cell: every code point as printed, at its own width, and never a control.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "cell_cases.hpp"
#include "vimo/core/grid.hpp"
#include "vt_harness.hpp"

using namespace vimo::core;
using grid::Cell;
using grid::Grid;
using test_support::Screen;

namespace {

std::string q(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string cells_text(const std::vector<Cell>& cells) {
  std::string out;
  for (const Cell& cell : cells) grid::append_cell_text(out, cell);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct Expected {
  std::vector<std::string> rows;  // from the top; the rows after them are blank
  uint16_t cursor_col;
  uint16_t cursor_row = 0;
  std::vector<std::string> scrollback = {};
};

const std::string kLongRun = [] {
  std::string s = "q";
  for (size_t i = 1; i < grid::max_cluster_chars; ++i) s += "\u0301";
  return s + "|";
}();

const std::map<std::string, Expected>& expectations() {
  static const std::map<std::string, Expected> table = {
      {"mark without a composed form", {{"q\u0301|"}, 2}},
      {"mark with a composed form", {{"a\u0300|"}, 2}},
      {"two marks", {{"e\u0301\u0301|"}, 2}},
      {"virama conjunct", {{"\u0915\u094d\u0937|"}, 3}},
      {"spacing vowel sign", {{"\u0915\u093e|"}, 3}},
      {"hangul jamo", {{"\u1100\u1161\u11a8|"}, 3}},
      {"zwj family of three", {{"\U0001F468\u200d\U0001F469\u200d\U0001F467|"}, 3}},
      {"zwj family of four", {{"\U0001F468\u200d\U0001F469\u200d\U0001F467\u200d\U0001F466|"}, 3}},
      {"zwj after a letter", {{"a\u200db|"}, 3}},
      {"zwj joins an emoji to a letter", {{"a\u200d\U0001F469|"}, 2}},
      {"zwj after vs16", {{"\u2764\ufe0f\u200d\U0001F525|"}, 2}},
      {"vs16 keeps an emoji narrow", {{"\u2764\ufe0f|"}, 2}},
      {"vs16 over a line", {{"\u2764\ufe0fe"}, 1}},
      {"vs15 keeps a wide emoji wide", {{"\U0001F600\ufe0e|"}, 3}},
      {"skin tone modifier", {{"\U0001F44B\U0001F3FD|"}, 5}},
      {"skin tone modifier before a letter", {{"\U0001F44D\U0001F3FDX"}, 5}},
      {"skin tone modifier kept under an overwrite", {{"O \U0001F3FB"}, 1}},
      {"code point without a width", {{"a\u0378b|"}, 3}},
      {"regional indicator pair", {{"\U0001F1EF\U0001F1F5|"}, 3}},
      {"zero width space joins", {{"a\u200bb|"}, 3}},
      {"mark after a wide character", {{"\u4e00\u0301|"}, 3}},
      {"mark at column 0 is dropped", {{"|b"}, 1}},
      {"mark after a cursor move", {{"q\u0301|"}, 2}},
      {"mark on a blank cell", {{"q  \u0301|"}, 4}},
      {"mark in pending wrap", {{"abcdefghij\u0301", "|"}, 1, 1}},
      {"zwj sequence in pending wrap", {{"abcdefgh\U0001F468\u200d\U0001F469", "|"}, 1, 1}},
      {"vs16 in the last column", {{"abcdefghi\u2764\ufe0f", "|"}, 1, 1}},
      {"cluster overwritten", {{"X"}, 1}},
      {"cluster scrolled off", {{"z", ""}, 0, 1, {"q\u0301", "\U0001F468\u200d\U0001F469"}}},
      {"long mark run", {{kLongRun}, 2}},
      {"mark after a dropped c1", {{"q\u0301|"}, 2}},
      {"raw c1 csi", {{"A31mB|"}, 6}},
      {"encoded c1 csi", {{"A31mB|"}, 6}},
      {"every raw c1", {{"ab|"}, 3}},
      {"every encoded c1", {{"ab|"}, 3}},
      {"del", {{"abcdef|"}, 7}},
      {"uninterpreted c0", {{"ab|"}, 3}},
      {"stray continuation byte", {{"a\uFFFDb|"}, 4}},
  };
  return table;
}

// Each case's screen text and cursor; then the same rows packed, pushed through the
// scrollback and captured as a frame read back as the same cells.
TEST(Cells, CasesGiveTheirTextThroughGridPackedLinesAndScrollback) {
  for (const auto& c : test_support::kCellCases) {
    SCOPED_TRACE(c.name);
    const auto found = expectations().find(c.name);
    ASSERT_NE(found, expectations().end()) << "no expectation";
    const Expected& want = found->second;
    Screen s(c.cols, c.rows);
    s.feed(c.bytes);
    for (uint16_t r = 0; r < c.rows; ++r) {
      EXPECT_EQ(s.line(r), r < want.rows.size() ? want.rows[r] : "") << q(c.bytes) << " row " << r;
    }
    EXPECT_EQ(s.grid.cursor_col, want.cursor_col) << q(c.bytes);
    EXPECT_EQ(s.grid.cursor_row, want.cursor_row) << q(c.bytes);
    ASSERT_EQ(s.grid.scrollback.size(), want.scrollback.size());
    for (size_t i = 0; i < want.scrollback.size(); ++i) EXPECT_EQ(cells_text(s.grid.scrollback[i]), want.scrollback[i]);

    grid::Scrollback scrollback;
    for (uint16_t r = 0; r < c.rows; ++r) {
      const std::vector<Cell> row(s.grid.row_data(r), s.grid.row_data(r) + c.cols);
      EXPECT_EQ(grid::PackedLine(row.data(), row.size()).cells(), row) << "row " << r;
      scrollback.push_back(row);
      EXPECT_EQ(scrollback.back(), row) << "row " << r;
    }
    s.grid.capture_viewport_frame();
    EXPECT_EQ(s.grid.frames.back(), s.grid.screen());
  }
}

TEST(Cells, EveryCaseHasAnExpectation) {
  EXPECT_EQ(std::size(test_support::kCellCases), expectations().size());
}

TEST(Cells, ClusterCellsKeepTheirSizeAndAreValues) {
  static_assert(sizeof(Cell) == 16);
  Screen a(10, 2), b(10, 2);
  a.feed("q\xcc\x81\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9");
  b.feed("q\xcc\x81\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9");
  // Equal clusters are equal cells in every grid, so lines and frames compare and share.
  EXPECT_EQ(a.grid.screen(), b.grid.screen());
  EXPECT_TRUE(a.grid.cell(0, 0).ch & grid::CLUSTER);
  EXPECT_EQ(a.grid.cell(0, 1).attrs & grid::WIDE, grid::WIDE);
  EXPECT_EQ(grid::cluster_chars(a.grid.cell(0, 1).ch), U"\U0001F468\u200d\U0001F469");

  // The alternate screen and its way back, an erase and a copy keep or drop whole cells.
  Grid copy = a.grid;
  a.feed("\x1b[?1049hx\xcc\x81\x1b[?1049l");
  EXPECT_EQ(a.line(0), "q\u0301\U0001F468\u200d\U0001F469");
  EXPECT_EQ(a.grid.screen(), copy.screen());
  a.feed("\x1b[2J");
  EXPECT_EQ(a.line(0), "");
}

// An emoji joins the ZWJ sequence only in the cell it follows: after a line feed or a cursor
// move it starts a cell of its own.
TEST(Cells, OnlyTheCellJustPrintedIsExtended) {
  const struct {
    const char* input;
    std::vector<std::string> rows;
  } cases[] = {
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\r\n\xf0\x9f\x91\xa9", {"\U0001F468\u200d", "\U0001F469"}},
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\x1b[C\xf0\x9f\x91\xa9", {"\U0001F468\u200d \U0001F469", ""}},
  };
  for (const auto& c : cases) {
    Screen s(10, 2);
    s.feed(c.input);
    EXPECT_EQ(s.line(0), c.rows[0]) << q(c.input);
    EXPECT_EQ(s.line(1), c.rows[1]) << q(c.input);
  }
}

// A process keeps a bounded number of distinct clusters; past it a new cluster keeps the
// characters its cell had, and the known ones still read back.
TEST(CellsDeathTest, FullClusterTableKeepsTheBaseCharacter) {
  EXPECT_EXIT(
      {
        const uint32_t first = grid::intern_cluster(U"q\u0301");
        for (char32_t i = 0; grid::intern_cluster(std::u32string{U'a', 0x10000 + i}) != 0; ++i) {
        }
        Screen s(10, 2);
        s.feed("x\xcc\x81q\xcc\x81");
        const bool ok = s.line(0) == "xq\u0301" && grid::cluster_chars(first) == U"q\u0301";
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
