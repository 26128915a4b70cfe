#include <gtest/gtest.h>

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
