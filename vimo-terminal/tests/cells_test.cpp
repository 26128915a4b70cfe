// What becomes a cell: every code point as printed, at its own width, and never a control.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "cell_cases.hpp"
#include "vimo/core/grid.hpp"
#include "vimo/core/session.hpp"
#include "vimo/text.hpp"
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

std::string cells_text(const std::vector<Cell>& cells, const Grid& grid) {
  std::string out;
  for (const Cell& cell : cells) grid::append_cell_text(out, cell, grid);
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
      {"mark in the last column without auto-wrap", {{"        xe\u0301"}, 9}},
      {"zwj sequence in the last columns without auto-wrap", {{"        x\u2764\ufe0f\u200d\U0001F525"}, 9}},
      {"mark after a wide character in the last columns without auto-wrap", {{"        \u4e00\u0301"}, 9}},
      {"mark after printing up to the last column", {{"123456789\u0301y"}, 9}},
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
    for (size_t i = 0; i < want.scrollback.size(); ++i) EXPECT_EQ(cells_text(s.grid.scrollback[i], s.grid), want.scrollback[i]);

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
  // Grids fed the same number their clusters alike, so their lines and frames compare.
  EXPECT_EQ(a.grid.screen(), b.grid.screen());
  EXPECT_TRUE(a.grid.cell(0, 0).ch & grid::CLUSTER);
  EXPECT_EQ(a.grid.cell(0, 1).attrs & grid::WIDE, grid::WIDE);
  EXPECT_EQ(a.grid.cluster_chars(a.grid.cell(0, 1).ch), U"\U0001F468\u200d\U0001F469");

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

// An ideograph with one mark: a cluster distinct for each i (below 500,000) that no
// composition changes.
std::u32string distinct_cluster(size_t i) { return {char32_t(0x4E00 + i % 20000), char32_t(0x300 + i / 20000)}; }

std::string utf8(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) vimo::text::append_utf8(out, c);
  return out;
}

// Every line the grid holds, scrollback first.
std::vector<std::string> all_lines(const Screen& s) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < s.grid.scrollback.size(); ++i) lines.push_back(cells_text(s.grid.scrollback[i], s.grid));
  for (uint16_t r = 0; r < s.grid.rows; ++r) lines.push_back(s.line(r));
  return lines;
}

// One grid printing more distinct clusters than its budget keeps every one of them, and a
// grid beside it keeps its marks, joiners and selectors, those printed before and after.
TEST(Clusters, AGridPastItsBudgetKeepsItsOwnAndLeavesOthersAlone) {
  Screen other(20, 2);
  other.feed("q\xcc\x81 ");
  constexpr size_t per_line = 100;  // wide cells on 200 columns
  const size_t count = grid::cluster_budget + 3000;
  Screen big(200, 4);
  std::string out;
  std::vector<std::string> expected;
  std::string line;
  for (size_t i = 0; i < count; ++i) {
    line += utf8(distinct_cluster(i));
    if ((i + 1) % per_line == 0) {
      out += line + "\r\n";
      expected.push_back(std::move(line));
      line.clear();
    }
  }
  out += line;
  expected.push_back(line);
  while (expected.size() < big.grid.scrollback.size() + big.grid.rows) expected.push_back("");
  big.feed(out);
  ASSERT_EQ(big.grid.scrollback.size() + big.grid.rows, expected.size());
  EXPECT_EQ(all_lines(big), expected);
  EXPECT_GE(big.grid.clusters_stored(), count);

  other.feed("\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 \xe2\x9d\xa4\xef\xb8\x8f");
  EXPECT_EQ(other.line(0), "q\u0301 \U0001F468\u200d\U0001F469 \u2764\ufe0f");
  Screen later(20, 2);
  later.feed("q\xcc\xa3\xcc\x87 \xf0\x9f\x87\xaf\xf0\x9f\x87\xb5");
  EXPECT_EQ(later.line(0), "q\u0323\u0307 \U0001F1EF\U0001F1F5");
}

// Printing screen after screen of new clusters, each erased before the next, stores little
// more than one screen's worth: what no cell names is reclaimed.
TEST(Clusters, StorageNoCellNamesIsReclaimed) {
  Screen s(200, 10);
  constexpr size_t per_screen = 1000;
  size_t next = 0;
  std::string last_row;
  for (int round = 0; round < 40; ++round) {
    std::string out = "\x1b[H\x1b[2J\x1b[3J";
    last_row.clear();
    for (size_t k = 0; k < per_screen; ++k) {
      const std::string c = utf8(distinct_cluster(next++));
      out += c;
      if (k < 100) last_row += c;
    }
    s.feed(out);
  }
  EXPECT_EQ(s.line(0), last_row);
  // One screen named, the slack between reclaims beside it.
  EXPECT_LE(s.grid.clusters_stored(), 2 * per_screen + 1024);
  EXPECT_GT(next, 10 * s.grid.clusters_stored());
}

// Scrollback, captured frames and the primary screen behind the alternate one keep their
// clusters while the grid reclaims; so do copies and snapshots, whose clusters the grid may
// free and number anew.
TEST(Clusters, WhatHoldsCellsKeepsTheirCharactersThroughReclaims) {
  const auto churn = [](Screen& s, size_t& next, const std::string& erase) {
    for (int round = 0; round < 12; ++round) {
      std::string out = erase;
      for (size_t k = 0; k < 300; ++k) out += utf8(distinct_cluster(next++));
      s.feed(out);
    }
  };
  size_t next = 0;
  {
    Screen s(200, 3);
    s.feed("q\xcc\xa3\r\nq\xcc\x81\x1b[3;1H\n");
    ASSERT_EQ(s.grid.scrollback.size(), 1u);
    s.grid.capture_viewport_frame();
    s.feed("\x1b[?1049h");
    churn(s, next, "\x1b[H\x1b[2J");
    s.feed("\x1b[?1049l");
    EXPECT_EQ(s.line(0), "q\u0301");
    EXPECT_EQ(cells_text(s.grid.scrollback[0], s.grid), "q\u0323");
    EXPECT_EQ(cells_text(s.grid.frames.back(), s.grid), "q\u0301");
  }
  {
    Screen s(200, 3);
    s.feed("q\xcc\x81");
    const Grid copy = s.grid;
    const session::GridSnapshot snapshot = session::full_snapshot(s.grid);
    churn(s, next, "\x1b[H\x1b[2J\x1b[3J");
    ASSERT_NE(s.grid.cluster_chars(snapshot.cells[0].ch), U"q\u0301");  // the grid's number names it no more
    std::string text;
    grid::append_cell_text(text, snapshot.cells[0], snapshot.clusters);
    EXPECT_EQ(text, "q\u0301");
    EXPECT_EQ(cells_text(copy.screen(), copy), "q\u0301");
  }
}

}  // namespace
