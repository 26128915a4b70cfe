#pragma once
// The widgets the console draws with: bordered blocks, paragraphs, stateful lists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/tui/toolkit/buffer.hpp"
#include "vimo/tui/toolkit/text.hpp"

namespace vimo::cli::tui::toolkit {

// Which sides of a block carry a border.
enum Borders : uint8_t { NoBorders = 0, Top = 1, Right = 2, Bottom = 4, Left = 8, AllBorders = 15 };

// A plain line border ("┌┐└┘│─") with an optional title left-aligned on the top border.
struct Block {
  uint8_t borders = AllBorders;
  std::optional<Line> title;
  Style border_style;
  Style style;  // laid over the whole area before the border

  static Block bordered(std::optional<Line> title = std::nullopt) {
    Block b;
    b.title = std::move(title);
    return b;
  }
  // The area inside the borders.
  Rect inner(Rect area) const;
  void render(Rect area, Buffer& buf) const;
};

// What a widget draws first: its style over the area cut to the buffer, then its block if it
// has one. The area left inside for its content; nothing when the cut area is empty.
std::optional<Rect> render_frame(Rect area, Buffer& buf, Style style, const std::optional<Block>& block);

// How a paragraph wraps lines wider than its area: at word boundaries onto further rows,
// breaking words longer than the width. `trim` drops the leading blanks of the rows a break
// starts; the first row of a line keeps its indent either way.
struct Wrap {
  bool trim = false;
};

// One screen row of a wrapped text: bytes [begin, end) of line `line` (offsets into the
// line's spans taken one after the other).
struct RowRef {
  uint32_t line;
  uint32_t begin;
  uint32_t end;
};

// A text laid out for one width. Rows are cheap to skip, so a long text is scrolled
// without drawing what lies above the area.
struct WrappedText {
  Text text;
  std::vector<RowRef> rows;
  // Lines of the raw text: pieces between line feeds, a final line feed adding none.
  size_t source_lines = 0;
};

// The number of lines of a text as a pane counts them: the pieces between line feeds, where
// a final piece counts and a final line feed adds none; an empty text has 0 lines.
size_t count_lines(std::string_view text);

// The rows of `text` at `width` (with no wrap, one row per line).
std::vector<RowRef> layout_rows(const Text& text, uint16_t width, std::optional<Wrap> wrap);

// Keeps the layout of a large outside text (a transcript) across frames: prepared anew only
// when the text, the width or the wrap mode changes.
class WrapCache {
 public:
  const WrappedText& prepare(std::string_view raw, uint16_t width, std::optional<Wrap> wrap);

 private:
  std::string raw_;
  uint16_t width_ = 0;
  std::optional<Wrap> wrap_;
  bool valid_ = false;
  Text text_;  // the raw text split into lines, kept while only the width changes
  WrappedText wrapped_;
};

class Paragraph {
 public:
  explicit Paragraph(Text text) : text_(std::move(text)) {}
  // Draws a text prepared by a WrapCache (which must outlive the paragraph); the paragraph's
  // wrap setting is then the one the cache used.
  explicit Paragraph(const WrappedText& prepared) : prepared_(&prepared) {}

  Paragraph& block(Block b) { block_ = std::move(b); return *this; }
  Paragraph& style(Style s) { style_ = s; return *this; }
  Paragraph& wrap(Wrap w) { wrap_ = w; return *this; }
  // Skips this many screen rows (wrapped rows when wrapping).
  Paragraph& scroll(size_t rows) { scroll_ = rows; return *this; }

  void render(Rect area, Buffer& buf) const;

 private:
  Text text_;
  const WrappedText* prepared_ = nullptr;
  std::optional<Block> block_;
  Style style_;
  std::optional<Wrap> wrap_;
  size_t scroll_ = 0;
};

struct ListItem {
  Text content;
  Style style;

  ListItem(Text t, Style s = {}) : content(std::move(t)), style(s) {}
  ListItem(Line l, Style s = {}) : content(Text{std::move(l)}), style(s) {}
  ListItem(std::string s, Style st = {}) : content(Text{Line(std::move(s))}), style(st) {}
  ListItem(const char* s, Style st = {}) : content(Text{Line(s)}), style(st) {}
  size_t height() const { return content.lines.size(); }
};

// The selection and the first visible item. Rendering moves `offset` just far enough that
// the selected item is fully visible.
struct ListState {
  std::optional<size_t> selected;
  size_t offset = 0;
};

// Items drawn top to bottom, not wrapped. The selected item carries the highlight style over
// its full rows and the highlight symbol on its first line; while an item is selected every
// other line is indented by the symbol's width.
class List {
 public:
  explicit List(std::vector<ListItem> items) : items_(std::move(items)) {}

  List& block(Block b) { block_ = std::move(b); return *this; }
  List& style(Style s) { style_ = s; return *this; }
  List& highlight_style(Style s) { highlight_style_ = s; return *this; }
  List& highlight_symbol(std::string s) { highlight_symbol_ = std::move(s); return *this; }

  void render(Rect area, Buffer& buf, ListState& state) const;

 private:
  std::vector<ListItem> items_;
  std::optional<Block> block_;
  Style style_;
  Style highlight_style_;
  std::string highlight_symbol_;
};

// Draws the spans of `line` from byte `begin` to `end` of its contents at (x, y); returns the
// column after the last cell.
uint16_t render_line_part(Buffer& buf, uint16_t x, uint16_t y, uint16_t max_width, const Line& line,
                          size_t begin, size_t end, const Style& base);

}  // namespace vimo::cli::tui::toolkit
