#include <gtest/gtest.h>

#include <locale.h>
#include <wchar.h>

#include <algorithm>

#include "vimo/text.hpp"
#include "vimo/tui/toolkit/terminal.hpp"
#include "vimo/tui/toolkit/widgets.hpp"

namespace {

using namespace vimo::cli::tui::toolkit;

void text_at(Frame& f, uint16_t x, uint16_t y, const std::string& s, Style st = {}) {
  f.buffer().set_string(x, y, s, st);
}

TEST(Terminal, AnIdenticalFrameWritesNothing) {
  TestBackend backend(20, 3);
  Terminal term(backend);
  auto draw = [](Frame& f) { text_at(f, 0, 0, "hello world", Style::fg_of(Color::Cyan)); };
  EXPECT_GT(term.draw(draw), 0u);
  backend.take();
  const size_t flushes = backend.flushes();
  EXPECT_EQ(term.draw(draw), 0u);
  EXPECT_EQ(backend.take(), "");
  EXPECT_EQ(backend.flushes(), flushes);
  EXPECT_EQ(term.screen().lines()[0], "hello world         ");
}

TEST(Terminal, WritesExactlyTheChangedCells) {
  struct Case {
    const char* name;
    std::function<void(Frame&)> before, after;
    std::string bytes;
  };
  const Style bold_cyan = Style::fg_of(Color::Cyan).with_bold();
  const std::vector<Case> cases = {
      {"one changed span", [](Frame& f) { text_at(f, 0, 1, "hello world"); },
       [](Frame& f) { text_at(f, 0, 1, "hello WORLD"); }, "\x1b[2;7HWORLD"},
      {"a styled span, then back to the default",
       [](Frame& f) { text_at(f, 2, 0, "tab"); },
       [bold_cyan](Frame& f) { text_at(f, 2, 0, "tab", bold_cyan); }, "\x1b[1;3H\x1b[1;36mtab\x1b[0m"},
      {"two runs on one row", [](Frame& f) { text_at(f, 0, 0, "aaaaaa"); },
       [](Frame& f) { text_at(f, 0, 0, "abaaab"); }, "\x1b[1;2Hb\x1b[1;6Hb"},
      {"a style change inside a run", [](Frame& f) { text_at(f, 0, 0, "xy"); },
       [](Frame& f) {
         text_at(f, 0, 0, "x", Style::fg_of(Color::Red));
         text_at(f, 1, 0, "y", Style{}.with_bg(Color::DarkGray));
       },
       "\x1b[1;1H\x1b[31mx\x1b[39;100my\x1b[0m"},
      {"a wide character replaced by narrow ones", [](Frame& f) { text_at(f, 0, 2, "日"); },
       [](Frame& f) { text_at(f, 0, 2, "ab"); }, "\x1b[3;1Hab"},
      {"bold ends with a reset", [](Frame& f) { text_at(f, 0, 0, "ab"); },
       [](Frame& f) {
         text_at(f, 0, 0, "a", Style::fg_of(Color::Cyan).with_bold());
         text_at(f, 1, 0, "b", Style::fg_of(Color::Cyan));
       },
       "\x1b[1;1H\x1b[1;36ma\x1b[0;36mb\x1b[0m"},
  };
  for (const Case& c : cases) {
    TestBackend backend(20, 3);
    Terminal term(backend);
    term.draw(c.before);
    backend.take();
    term.draw(c.after);
    EXPECT_EQ(backend.take(), c.bytes) << c.name;
  }
}

TEST(Terminal, FirstFrameHidesTheCursorOnceAndAResizeRepaints) {
  TestBackend backend(4, 1);
  Terminal term(backend);
  term.draw([](Frame& f) { text_at(f, 0, 0, "ab"); });
  EXPECT_EQ(backend.take(), "\x1b[1;1Hab\x1b[?25l");
  backend.resize(3, 1);
  term.draw([](Frame& f) { text_at(f, 0, 0, "ab"); });
  EXPECT_EQ(backend.take(), "\x1b[0m\x1b[2J\x1b[1;1Hab");
  EXPECT_EQ(term.size(), (Size{3, 1}));
}

TEST(Terminal, OutsideTextReachesTheBackEndWithoutControlBytes) {
  const std::string hostile = "x\x1b]52;c;ZXZpbA==\x07y\x1b[2J\x1b[31mz\x9b\x05\x1bP1$t\x1b\\w";
  TestBackend backend(30, 3);
  Terminal term(backend);
  term.draw([&](Frame& f) {
    Paragraph(Text::raw(hostile)).block(Block::bordered(Line("Pane"))).wrap(Wrap{}).render(f.area(), f.buffer());
  });
  const std::string out = backend.take();
  // Remove the sequences the terminal itself writes: cursor moves, SGR, cursor hiding.
  std::string rest;
  for (size_t i = 0; i < out.size();) {
    if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      size_t j = i + 2;
      while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';' || out[j] == '?')) ++j;
      ASSERT_LT(j, out.size());
      ASSERT_TRUE(out[j] == 'H' || out[j] == 'm' || out[j] == 'l') << "unexpected sequence end " << out[j];
      i = j + 1;
      continue;
    }
    rest += out[i++];
  }
  for (unsigned char b : rest) EXPECT_FALSE(b < 0x20 || b == 0x7F) << "control byte " << int(b);
  EXPECT_EQ(rest.find("\xC2\x9B"), std::string::npos);
  EXPECT_EQ(term.screen().lines()[1], "│xyz\xEF\xBF\xBDw                       │");
}

}  // namespace

namespace {

// A one-row terminal that draws a cluster of joined code points `joined_width` cells wide (2
// in tmux 3.3a, the sum of its parts in others): it reads cursor moves and text, ignores SGR.
class ModelRow {
 public:
  ModelRow(size_t width, size_t joined_width) : cells_(width, " "), joined_width_(joined_width) {}

  void feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
      if (bytes[i] == '\x1b') {
        const size_t end = bytes.find_first_of("HmlhJ", i);
        const std::string_view seq = bytes.substr(i, end - i + 1);
        if (seq.back() == 'H') col_ = std::stoul(std::string(seq.substr(seq.find(';') + 1))) - 1;
        i = end + 1;
        continue;
      }
      size_t next = i;
      const char32_t c = vimo::text::next_char(bytes, next);
      const std::string piece(bytes.substr(i, next - i));
      i = next;
      // A code point after a joiner, or a joiner itself, joins the cluster before it.
      if ((c == 0x200D || after_joiner_) && last_ >= 0) {
        cells_[size_t(last_)] += piece;
        after_joiner_ = c == 0x200D;
        if (c == 0x200D) continue;
        // The picture grows over the cells after it.
        for (size_t k = 1; k < joined_width_ && size_t(last_) + k < cells_.size(); ++k) cells_[size_t(last_) + k] = "";
        col_ = size_t(last_) + joined_width_;
        continue;
      }
      const size_t w = c < 0x80 ? 1 : 2;
      for (size_t k = 0; k < w && col_ + k < cells_.size(); ++k) cells_[col_ + k] = k == 0 ? piece : "";
      last_ = int64_t(col_);
      col_ += w;
    }
  }
  // Cells [from, to) as drawn, the cells a wide picture covers left out.
  std::string text(size_t from = 0, size_t to = SIZE_MAX) const {
    std::string out;
    for (size_t i = from; i < std::min(to, cells_.size()); ++i) out += cells_[i];
    return out;
  }

 private:
  std::vector<std::string> cells_;
  size_t joined_width_;
  size_t col_ = 0;
  int64_t last_ = -1;
  bool after_joiner_ = false;
};

}  // namespace

TEST(Terminal, TextAfterAJoinedEmojiLandsInItsColumnsWhateverWidthTheTerminalGivesIt) {
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  // The toolkit holds the family in one cell two wide, as most terminals draw it.
  TestBackend probe(20, 1);
  Terminal sizing(probe);
  sizing.draw([&](Frame& f) { text_at(f, 0, 0, "a" + family + "b"); });
  EXPECT_EQ(sizing.screen().at(1, 0).symbol, family);
  EXPECT_EQ(sizing.screen().at(3, 0).symbol, "b");

  for (const size_t joined : {2u, 6u}) {
    SCOPED_TRACE(joined);
    TestBackend backend(24, 1);
    Terminal term(backend);
    ModelRow row(24, joined);
    term.draw([&](Frame& f) { text_at(f, 0, 0, "mily " + family + " drafting"); });
    row.feed(backend.take());
    // The text after the picture starts in column 8, where the toolkit put it.
    EXPECT_EQ(row.text(0, 5), "mily ");
    EXPECT_EQ(row.text(8), "drafting" + std::string(24 - 16, ' ')) << row.text();
    // A later frame that changes only the text after it lands in the same columns.
    term.draw([&](Frame& f) { text_at(f, 0, 0, "mily " + family + " drafted!"); });
    row.feed(backend.take());
    EXPECT_EQ(row.text(8), "drafted!" + std::string(24 - 16, ' ')) << row.text();
  }
}

namespace {

// The width glibc's wcwidth gives in C.UTF-8, no width counting 0: what tmux and the screen show.
locale_t utf8_locale() {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return utf8;
}

int glibc_width(char32_t c) {
  const locale_t before = uselocale(utf8_locale());
  const int w = wcwidth(wchar_t(c));
  uselocale(before);
  return std::clamp(w, 0, 2);
}

}  // namespace

// The cells measure every code point as the terminal counts it, the classes where Unicode's own
// tables differ from it among them: spacing vowel signs, Hangul jamo, enclosed and hexagram
// signs, prepended marks, and code points newer than the C library.
TEST(Widths, EveryCodePointTakesTheColumnsTheTerminalGivesIt) {
  ASSERT_NE(utf8_locale(), locale_t(0));
  const std::pair<char32_t, int> named[] = {{0x093F, 1}, {0x0BBF, 1}, {0x1160, 0}, {0x11FF, 0}, {0xD7B0, 0},
                                            {0x3248, 2}, {0x324F, 2}, {0x4DC0, 2}, {0x4DFF, 2}, {0x0600, 1},
                                            {0x0605, 1}, {0x1FAE8, 0}, {0x200D, 0}, {0x0301, 0}, {0x4E2D, 2}};
  for (const auto& [c, w] : named) {
    EXPECT_EQ(char_width(c), w) << std::hex << uint32_t(c);
    EXPECT_EQ(glibc_width(c), w) << std::hex << uint32_t(c);
  }
  size_t differ = 0;
  for (char32_t c = 0xA0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (char_width(c) != glibc_width(c) && differ++ < 5) ADD_FAILURE() << std::hex << uint32_t(c);
  }
  EXPECT_EQ(differ, 0u);
}

// A bordered pane keeps its right border in the last column on every row of such text, as the
// terminal counts the row: each row's characters take exactly the pane's width.
TEST(Widths, EveryRowKeepsItsBorders) {
  const std::string family = "x\U0001F468\u200D\U0001F469y";
  const std::vector<std::string> rows = {
      "hindi \u0939\u093F\u0928\u094D\u0926\u0940 end", "\u3248\u4DC0 signs", "\u1100\u1161\u11A8 jamo",
      "\u0600mark", "new \U0001FAE8 one", family, "a\u200D\u4E2D narrow then joined", "\u200D lone joiner"};
  Text text;
  for (const auto& r : rows) text.lines.emplace_back(r);
  constexpr uint16_t kWidth = 30;
  Buffer buf(Rect{0, 0, kWidth, uint16_t(rows.size() + 2)});
  Paragraph(text).block(Block::bordered(Line("t"))).render(buf.area(), buf);
  const auto lines = buf.lines();
  for (size_t y = 1; y <= rows.size(); ++y) {
    SCOPED_TRACE(lines[y]);
    EXPECT_EQ(buf.at(kWidth - 1, uint16_t(y)).symbol, "│");
    size_t columns = 0;
    for (size_t i = 0; i < lines[y].size();) columns += size_t(glibc_width(vimo::text::next_char(lines[y], i)));
    // A ZWJ joins only the cell before it, and a wide character after it joins too (no column).
    size_t joined = 0;
    if (lines[y].find("\u200D\U0001F469") != std::string::npos) joined = 2;
    if (lines[y].find("a\u200D\u4E2D") != std::string::npos) joined = 2;
    EXPECT_EQ(columns - joined, kWidth);
  }
  // The vowel signs take their columns: the title is whole.
  EXPECT_EQ(lines[1].substr(3, rows[0].size()), rows[0]);
}
