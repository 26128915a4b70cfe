// The scrollback and the frame history store lines compactly; every read must give back the
// cells exactly as they were when the line left the screen or the frame was captured.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

#include "vimo/core/grid.hpp"
#include "vimo/text.hpp"
#include "vt_harness.hpp"

namespace vimo::core {
namespace {

using grid::Cell;
using grid::Grid;
using test_support::Screen;

std::string utf8(char32_t c) {
  std::string s;
  text::append_utf8(s, c);
  return s;
}

// Terminal output of every kind that reaches the scrollback: colours in all three forms,
// attributes, wide characters (also split by the right margin and overwritten halves),
// combining marks, coloured trailing spaces, empty, short and wrapping lines, alternate
// screen excursions and scroll regions; well beyond the scrollback's 5000 lines.
std::string mixed_output(int lines) {
  std::mt19937 rng(11);
  static constexpr char32_t wide[] = {0x4E00, 0x754C, 0xAC00, 0x1F600, 0xFF21};
  std::string out;
  for (int line = 0; line < lines; ++line) {
    int parts = int(rng() % 12);
    for (int p = 0; p < parts; ++p) {
      switch (rng() % 14) {
        case 0: out += "\x1b[" + std::to_string(30 + rng() % 8) + "m"; break;
        case 1: out += "\x1b[38;5;" + std::to_string(rng() % 256) + "m"; break;
        case 2: out += "\x1b[48;2;" + std::to_string(rng() % 256) + ";7;" + std::to_string(rng() % 256) + "m"; break;
        case 3: out += "\x1b[" + std::to_string("123479"[rng() % 6] - '0') + "m"; break;
        case 4: out += "\x1b[0m"; break;
        case 5: for (int i = int(rng() % 8); i >= 0; --i) out += utf8(wide[rng() % 5]); break;
        case 6: out += "\xc3\xa9q\xcc\x81"; break;                             // precomposed, then a mark
        case 7: out += "\x1b[44m   \x1b[0m"; break;                            // blanks that are not blank cells
        case 8: out += std::string(1 + rng() % 200, char('a' + rng() % 26)); break;  // wraps
        case 9: out += "\x1b[" + std::to_string(1 + rng() % 30) + "G" + utf8(0x4E00) + "\x1b[D\x1b[Dx"; break;
        case 10: out += "\x1b[?1049hALT\r\nscreen\x1b[?1049l"; break;
        case 11: out += "\x1b[2;5r\x1b[5;1H\n\n\x1b[r\x1b[40;1H"; break;
        case 12: out += "\x1b[31m\x1b[K"; break;
        default: out += "word "; break;
      }
    }
    if (rng() % 5 == 0) out += "   ";  // trailing spaces in the default colours
    out += "\r\n";
  }
  return out;
}

// A cluster counts by its characters: its number depends on what the process printed before.
uint64_t digest(const Grid& g, const std::vector<Cell>& cells, uint64_t h = 1469598103934665603ull) {
  for (const Cell& c : cells) {
    if (c.ch & grid::CLUSTER) {
      for (char32_t k : g.cluster_chars(c.ch)) h = (h ^ uint32_t(k)) * 1099511628211ull;
    }
    for (uint32_t v : {c.ch & grid::CLUSTER ? grid::CLUSTER : c.ch, c.fg, c.bg, c.attrs}) h = (h ^ v) * 1099511628211ull;
  }
  return (h ^ cells.size()) * 1099511628211ull;
}

// Fed through the parser, the reads must match the cells the former full-cell store returned
// (digests taken with it on the same output; retaken since an overwritten half of a wide
// character blanks the other half, which the output's case 9 does, since a scroll region
// homes the cursor and the alternate screen leaves it where it was, which cases 10 and 11 see,
// since a mark stays in its base's cell, as case 6 prints, and for the frames since case 6
// prints its first character precomposed, which a frame taken inside it sees).
TEST(ScrollbackStore, ReadsMatchTheFullCellStore) {
  Screen s(120, 40);
  const std::string out = mixed_output(7000);
  for (size_t pos = 0, n = 0; pos < out.size(); pos += 1000, ++n) {
    s.feed(std::string_view(out).substr(pos, 1000));
    s.grid.capture_viewport_frame();
    if (n % 7 == 0) s.grid.capture_viewport_frame();  // an unchanged screen, captured again
  }
  const Grid& g = s.grid;
  ASSERT_EQ(g.scrollback.size(), 5000u);
  ASSERT_EQ(g.frames.size(), 400u);

  struct Window {
    size_t offset, count;
    uint64_t golden;
  };
  const Window windows[] = {
      {0, 5000, 16765452736714064352ull}, {0, 200, 6835078929806957478ull},
      {10, 5, 4588220243415438989ull},   {4990, 100, 11928179947235182942ull},
      {123, 777, 3603784726321303281ull}, {4999, 1, 8396715655687445937ull},
  };
  for (const Window& w : windows) {
    EXPECT_EQ(digest(g, g.scrollback_snapshot(w.offset, w.count)), w.golden) << w.offset << "+" << w.count;
  }
  uint64_t lines = 1469598103934665603ull;
  for (size_t i = 0; i < g.scrollback.size(); ++i) lines = digest(g, g.scrollback[i], lines);
  EXPECT_EQ(lines, 12016989246070332240ull);
  uint64_t frames = 1469598103934665603ull;
  for (size_t i = 0; i < g.frames.size(); ++i) frames = digest(g, g.frames[i], frames);
  EXPECT_EQ(frames, 6654131244985842041ull);
  EXPECT_EQ(digest(g, g.screen()), 34146525469201791ull);
}

// Arbitrary cells, not only what the parser writes (lone spacers, wide characters without
// their right half, characters beyond 16 bits or beyond Unicode, blanks in other colours, many
// styles on one line), against a plain copy of every line and every screen.
TEST(ScrollbackStore, ArbitraryCellsRoundTrip) {
  std::mt19937 rng(3);
  static constexpr uint32_t chars[] = {0x20, U'a', 0xE9, 0x4E00, 0xFFFF, 0x1F600, 0x10FFFF, 0x110000, 0xFFFFFFFF, 0};
  auto random_cell = [&]() -> Cell {
    switch (rng() % 6) {
      case 0: return grid::BLANK;
      case 1: return Cell{0x20, grid::DEFAULT_FG, 0x11223344, 0};
      case 2: return Cell{0, uint32_t(rng() % 3), grid::DEFAULT_BG, grid::WIDE_SPACER};
      default:
        return Cell{chars[rng() % 10], uint32_t(rng() % (rng() % 2 ? 3 : 50)), grid::DEFAULT_BG,
                    uint32_t(rng() % 2 ? grid::BOLD : grid::WIDE)};
    }
  };
  Grid g(30, 6);
  std::deque<std::vector<Cell>> lines, frames;
  for (int step = 0; step < 12000; ++step) {
    uint16_t row = uint16_t(rng() % g.rows);
    switch (rng() % 4) {
      case 0:  // a wide character with its right half, as the grid writes it
        for (uint16_t col = 0; col + 1 < g.cols; col += 2) {
          g.row_data(row)[col] = Cell{0x4E00u + col, 5, 6, grid::WIDE | (col % 4 ? 0 : grid::BOLD)};
          g.row_data(row)[col + 1] = Cell{0, 5, 6, grid::WIDE_SPACER};
        }
        break;
      case 1: std::fill_n(g.row_data(row), g.cols, grid::BLANK); break;
      default:
        for (uint16_t col = uint16_t(rng() % g.cols); col < g.cols; ++col) g.row_data(row)[col] = random_cell();
    }
    if (rng() % 3 == 0) {
      uint16_t n = uint16_t(1 + rng() % 3);
      for (uint16_t r = 0; r < std::min(n, g.rows); ++r) {
        lines.emplace_back(g.row_data(r), g.row_data(r) + g.cols);
      }
      g.scroll_up(n);
    }
    while (lines.size() > Grid::scrollback_limit) lines.pop_front();
    if (rng() % 50 == 0) {  // a line stored at another width
      std::vector<Cell> odd(rng() % 60);
      for (Cell& c : odd) c = random_cell();
      if (g.scrollback.size() >= Grid::scrollback_limit) {
        g.scrollback.pop_front();
        lines.pop_front();
      }
      g.scrollback.push_back(odd);
      lines.push_back(odd);
    }
    if (rng() % 20 == 0) {
      g.capture_viewport_frame();
      frames.push_back(g.screen());
      if (frames.size() > Grid::frame_limit) frames.pop_front();
    }
  }
  ASSERT_EQ(g.scrollback.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(g.scrollback[i], lines[i]) << "line " << i;
  for (size_t offset : {size_t(0), size_t(7), lines.size() - 1}) {
    std::vector<Cell> expected;
    for (size_t i = lines.size() - offset - std::min<size_t>(40, lines.size() - offset); i < lines.size() - offset; ++i) {
      std::vector<Cell> line = lines[i];
      line.resize(g.cols, grid::BLANK);
      expected.insert(expected.end(), line.begin(), line.end());
    }
    EXPECT_EQ(g.scrollback_snapshot(offset, 40), expected) << "offset " << offset;
  }
  ASSERT_EQ(g.frames.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(g.frames[i], frames[i]) << "frame " << i;

  Grid copy = g;
  EXPECT_EQ(copy.scrollback, g.scrollback);
  copy.scrollback.push_back(std::vector<Cell>(30, grid::BLANK));
  g.scrollback.push_back(std::vector<Cell>(29, grid::BLANK));  // the width is part of the line
  EXPECT_NE(copy.scrollback, g.scrollback);
}

// Lines live end to end in shared blocks: one longer than a block gets one of its own, a copy
// holds its own blocks, and the oldest lines leave in order across block boundaries.
TEST(ScrollbackStore, BlocksKeepLinesAcrossBoundariesAndCopies) {
  grid::Scrollback sb;
  std::vector<Cell> wide(30000);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = Cell{uint32_t(0x10000 + i), uint32_t(i % 7), 0, 0};
  std::vector<std::vector<Cell>> expected;
  for (int i = 0; i < 3000; ++i) {
    std::vector<Cell> line(80, Cell{uint32_t(U'a' + i % 26), uint32_t(i), 0, 0});
    if (i == 1500) line = wide;
    sb.push_back(line);
    expected.push_back(line);
  }
  for (int i = 0; i < 1600; ++i) sb.pop_front();
  expected.erase(expected.begin(), expected.begin() + 1600);
  const grid::Scrollback copy = sb;
  sb.push_back(wide);
  ASSERT_EQ(copy.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(copy[i], expected[i]) << i;
  EXPECT_EQ(sb.back(), wide);
  EXPECT_FALSE(sb == copy);
  sb.clear();
  EXPECT_TRUE(sb.empty());
  sb.push_back(expected.front());
  EXPECT_EQ(sb.front(), expected.front());
}

}  // namespace
}  // namespace vimo::core
