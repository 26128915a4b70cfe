/*
 * Draws the toolkit's widgets into small in-memory cell buffers and compares the rows read back as
 * strings, so no terminal is needed. Most checks build a widget, render it over the buffer's whole
 * area and look at the text; a few read single cells for their colours. The wrap cache is tested
 * by its row counts and by feeding its result to a paragraph. Other cases check that control bytes
 * in outside text reach no cell, and that a list scrolls to its selection.
 */
#include <gtest/gtest.h>

#include "vimo/tui/toolkit/widgets.hpp"

namespace {

using namespace vimo::cli::tui::toolkit;

// The rows come back padded to the full width, so an expected string needs its trailing blanks:
// "xy" at width 5 is "xy   ".
std::vector<std::string> render_paragraph(const Paragraph& p, uint16_t w, uint16_t h) {
  Buffer buf(Rect{0, 0, w, h});
  p.render(buf.area(), buf);
  return buf.lines();
}

TEST(Block, DrawsBordersAndCutsTheTitle) {
  Buffer buf(Rect{0, 0, 10, 3});
  Block::bordered(Line("Title")).render(buf.area(), buf);
  EXPECT_EQ(buf.lines(), (std::vector<std::string>{"┌Title───┐", "│        │", "└────────┘"}));
  // Two of the six columns go to the corners, which leaves four for the title: "Sele".
  Buffer small(Rect{0, 0, 6, 2});
  Block::bordered(Line("Selected transcript")).render(small.area(), small);
  EXPECT_EQ(small.lines(), (std::vector<std::string>{"┌Sele┐", "└────┘"}));
  Block bottom;
  // A single border takes space on its own side only: the origin stays and the height drops from 4
  // to 3. A full border moves the origin by one each way and takes two from both sizes, so 10x4 at
  // (2,3) becomes 8x2 at (3,4).
  bottom.borders = Bottom;
  EXPECT_EQ(bottom.inner(Rect{0, 0, 10, 4}), (Rect{0, 0, 10, 3}));
  EXPECT_EQ(Block::bordered().inner(Rect{2, 3, 10, 4}), (Rect{3, 4, 8, 2}));
}

TEST(Paragraph, WrapsCutsAndScrolls) {
  struct Case {
    const char* name;
    Paragraph p;
    uint16_t w, h;
    std::vector<std::string> expected;
  };
  // Scrolling counts rows after wrapping: at width 5 "one two three" makes three rows, so
  // scroll(2) starts at "three". A wide character is not split: two fill four of five columns, the
  // last stays blank and the third moves down.
  const std::vector<Case> cases = {
      {"keep: the first row keeps its indent", Paragraph(Text::raw("  hello world foo")).wrap(Wrap{false}), 8, 3,
       {"  hello ", "world   ", "foo     "}},
      {"trim drops leading blanks", Paragraph(Text::raw("  hello world foo")).wrap(Wrap{true}), 8, 3,
       {"hello   ", "world   ", "foo     "}},
      {"a long word is broken", Paragraph(Text::raw("abcdefghij")).wrap(Wrap{}), 4, 3, {"abcd", "efgh", "ij  "}},
      {"blanks at a break are dropped", Paragraph(Text::raw("ab    cd")).wrap(Wrap{}), 4, 2, {"ab  ", "cd  "}},
      {"unwrapped lines are cut", Paragraph(Text::raw("abcdefgh\nxy")), 5, 2, {"abcde", "xy   "}},
      {"scroll skips wrapped rows", Paragraph(Text::raw("one two three\nfour")).wrap(Wrap{}).scroll(2), 5, 2,
       {"three", "four "}},
      {"wide characters take two cells", Paragraph(Text::raw("日本語")).wrap(Wrap{}), 5, 2, {"日本 ", "語   "}},
      {"a combining mark joins its letter", Paragraph(Text::raw("e\xCC\x81x")), 3, 1, {"e\xCC\x81x "}},
      {"empty lines count", Paragraph(Text::raw("a\n\nb\n")), 2, 4, {"a ", "  ", "b ", "  "}},
  };
  for (const Case& c : cases) EXPECT_EQ(render_paragraph(c.p, c.w, c.h), c.expected) << c.name;
}

TEST(Paragraph, SpansKeepTheirStylesOverTheBase) {
  Buffer buf(Rect{0, 0, 6, 1});
  Paragraph(Text{Line{Span("ab", Style::fg_of(Color::Cyan)), Span("cd")}})
      .style(Style::fg_of(Color::White))
      .render(buf.area(), buf);
  EXPECT_EQ(buf.at(0, 0).fg, Color::Cyan);
  EXPECT_EQ(buf.at(2, 0).fg, Color::White);
  // Column 5 lies past the four letters, so the base style has to fill the whole area and not just
  // the text.
  EXPECT_EQ(buf.at(5, 0).fg, Color::White);
}

TEST(WrapCache, PreparesOnlyWhenTheTextOrWidthChanges) {
  WrapCache cache;
  // At width 6 "alpha beta" breaks in two and "gamma" fits, giving three rows from two source
  // lines.
  const WrappedText* first = &cache.prepare("alpha beta\ngamma", 6, Wrap{});
  EXPECT_EQ(first->rows.size(), 3u);
  EXPECT_EQ(first->source_lines, 2u);
  // A newline ends a line and does not open another one, so "a\n" counts as 1 and "\n\n" as 2.
  for (auto [text, n] : std::vector<std::pair<std::string, size_t>>{{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n\n", 2}})
    EXPECT_EQ(count_lines(text), n) << text;
  const WrappedText* again = &cache.prepare("alpha beta\ngamma", 6, Wrap{});
  EXPECT_EQ(first, again);
  EXPECT_EQ(cache.prepare("alpha beta\ngamma", 20, Wrap{}).rows.size(), 2u);
  EXPECT_EQ(cache.prepare("x", 20, Wrap{}).rows.size(), 1u);
  Buffer buf(Rect{0, 0, 6, 2});
  Paragraph(cache.prepare("alpha beta\ngamma", 6, Wrap{})).scroll(1).render(buf.area(), buf);
  EXPECT_EQ(buf.lines(), (std::vector<std::string>{"beta  ", "gamma "}));
}

// The literal is cut into pieces because a \x escape takes every hex digit after it: joined up,
// "\x07" "b" would be read as \x07b.
TEST(Paragraph, OutsideTextLeavesNoControlByteInAnyCell) {
  // A clipboard write (OSC 52), colour and clear-screen CSI, 8-bit CSI, a title ended by ST,
  // bare control characters and a tab.
  const std::string hostile =
      "a\x1b]52;c;ZXZpbA==\x07" "b\x1b[31mc\x1b[2J\x1b]0;title\x1b\\d\tq\xC2\x9B" "31m\x7f\x01\x1b" "7e\r";
  Buffer buf(Rect{0, 0, 12, 1});
  Paragraph(Text::raw(hostile)).render(buf.area(), buf);
  EXPECT_EQ(buf.lines()[0], "abcd qe     ");
  // The cell writer alone refuses them too.
  buf.set_string(0, 0, "\x1b[31mX\x9b\xC2\x85\x07\n", Style{});
  for (const Cell& cell : buf.cells()) {
    // Symbols are UTF-8, where U+0080 to U+009F are written as C2 followed by 80 to 9F. The pair
    // has to be checked together, since C2 also begins printable characters.
    for (size_t i = 0; i < cell.symbol.size(); ++i) {
      const auto b = static_cast<unsigned char>(cell.symbol[i]);
      EXPECT_FALSE(b < 0x20 || b == 0x7F) << "control byte in a cell";
      if (b == 0xC2 && i + 1 < cell.symbol.size()) {
        EXPECT_FALSE(static_cast<unsigned char>(cell.symbol[i + 1]) <= 0x9F) << "C1 character in a cell";
      }
    }
  }
}

std::vector<ListItem> numbered(int n, int lines) {
  std::vector<ListItem> items;
  for (int i = 0; i < n; ++i) {
    Text t;
    for (int l = 0; l < lines; ++l) t.lines.emplace_back("i" + std::to_string(i) + (l ? "+" : ""));
    items.emplace_back(t);
  }
  return items;
}

TEST(List, HighlightsAndScrollsToTheSelection) {
  const Style hl = Style{}.with_bg(Color::DarkGray).with_bold();
  struct Case {
    const char* name;
    int items, lines;
    std::optional<size_t> selected;
    std::vector<std::string> expected;
  };
  // With three rows and item 7 selected, the view starts at item 5. For two-line items, 1 and 2
  // together would need four rows, so the view starts at item 2 and the spare row shows the first
  // line of item 3.
  const std::vector<Case> cases = {
      {"no selection, no indent", 3, 1, std::nullopt, {"i0   ", "i1   ", "i2   "}},
      {"symbol on the selected item", 3, 1, 1, {"  i0 ", "> i1 ", "  i2 "}},
      {"a selection below sits on the last row", 10, 1, 7, {"  i5 ", "  i6 ", "> i7 "}},
      {"two-line items are shown whole", 4, 2, 2, {"> i2 ", "  i2+", "  i3 "}},
  };
  for (const Case& c : cases) {
    Buffer buf(Rect{0, 0, 5, 3});
    ListState state{c.selected, 0};
    List(numbered(c.items, c.lines)).highlight_style(hl).highlight_symbol("> ").render(buf.area(), buf, state);
    EXPECT_EQ(buf.lines(), c.expected) << c.name;
    if (c.selected) {
      // The highlight covers the selected item's full rows.
      for (uint16_t y = 0; y < 3; ++y) {
        // Column 4 is the last cell of the row, a blank after the label, so its colour shows that
        // the highlight runs past the text.
        if (buf.lines()[y].rfind("> ", 0) == 0) {
          EXPECT_EQ(buf.at(4, y).bg, Color::DarkGray) << c.name;
        }
      }
    }
  }
}

}  // namespace
