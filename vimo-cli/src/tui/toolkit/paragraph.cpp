/*
 * Wraps styled text into rows and draws the visible ones. A RowRef names a line and a byte range
 * in it, so wrapping works on the line's plain text while the styles stay in the spans, and
 * render_line_part() maps the range back onto them. WrapCache keeps the text and rows between
 * frames, and a Paragraph either draws such a prepared result or lays out its own text.
 */
#include <algorithm>

#include "vimo/core/grid.hpp"
#include "vimo/text.hpp"
#include "vimo/tui/toolkit/widgets.hpp"

namespace vimo::cli::tui::toolkit {

namespace {

bool is_blank(char32_t c) { return c == ' ' || c == '\t' || (c > 0x7F && text::is_white_space(c)); }

size_t skip_blanks(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    size_t next = pos;
    if (!is_blank(text::next_char(s, next))) break;
    pos = next;
  }
  return pos;
}

// Greedy word wrap of one line. Blanks that overflow a row end it and are dropped; a word
// that does not fit moves to the next row; a word wider than the row is broken.
void wrap_line(std::string_view s, uint32_t line, uint16_t width, bool trim, std::vector<RowRef>& out) {
  const size_t n = s.size();
  // With trim, the blanks at the start of a row are left out, here and after each cut.
  size_t row_start = trim ? skip_blanks(s, 0) : 0;
  // No character is wider than its UTF-8 bytes, so a line of at most `width` bytes fits.
  if (n - row_start <= width) {
    out.push_back(RowRef{line, uint32_t(row_start), uint32_t(n)});
    return;
  }
  size_t pos = row_start;
  uint32_t row_w = 0;
  size_t word_start = std::string_view::npos;
  bool prev_blank = false;
  bool pushed = false;
  bool joining = false;  // after a ZWJ that joined the cell before: a wide character joins too
  while (pos < n) {
    size_t next = pos;
    const auto b = static_cast<unsigned char>(s[pos]);
    char32_t c;
    int w;
    if (b >= 0x20 && b < 0x7F) {
      c = b;
      w = 1;
      ++next;
      joining = false;
    } else {
      c = text::next_char(s, next);
      w = char_width(c);
      if (core::grid::joins_cell_before(w, joining)) {
        joining = c == core::grid::kZeroWidthJoiner && row_w > 0;
        // What joins the cell before takes no width, so it cannot cause a break and stays with its
        // base.
        w = 0;
      } else {
        joining = false;
      }
    }
    const bool blank = is_blank(c);
    // Remembers the latest word that began after a blank, which is where the row can be cut.
    if (!blank && prev_blank) word_start = pos;
    // For "the quick fox" at width 8, the "k" overflows with word_start at 4, so the first row is
    // bytes 0 to 4 and the next starts at "quick".
    if (w > 0 && row_w + uint32_t(w) > width) {
      size_t cut;
      size_t resume;
      if (blank) {
        cut = pos;
        // The whole run of blanks is skipped even without trim.
        resume = skip_blanks(s, pos);
      } else if (word_start != std::string_view::npos && word_start > row_start) {
        // The word must start after the row does: a cut at row_start would make no progress and
        // loop forever.
        cut = resume = word_start;
      } else if (row_w == 0) {
        cut = resume = next;  // a character wider than the whole row stands alone
      } else {
        cut = resume = pos;
      }
      out.push_back(RowRef{line, uint32_t(row_start), uint32_t(cut)});
      pushed = true;
      // Goes back to the cut, so the part of the word already measured is measured again for the
      // new row.
      row_start = pos = trim ? skip_blanks(s, resume) : resume;
      row_w = 0;
      word_start = std::string_view::npos;
      prev_blank = false;
      continue;
    }
    row_w += uint32_t(w);
    prev_blank = blank;
    pos = next;
  }
  // If the last cut skipped blanks up to the end, no empty row is added: "ab" and three spaces at
  // width 2 make one row.
  if (row_start < n || !pushed) out.push_back(RowRef{line, uint32_t(row_start), uint32_t(n)});
}

// The view points into the line or into `scratch`, so it holds only until either changes.
std::string_view flat_view(const Line& l, std::string& scratch) {
  if (l.spans.size() == 1) return l.spans[0].content;
  scratch = l.plain();
  return scratch;
}

}  // namespace

std::vector<RowRef> layout_rows(const Text& text, uint16_t width, std::optional<Wrap> wrap) {
  std::vector<RowRef> rows;
  rows.reserve(text.lines.size());
  std::string scratch;
  for (uint32_t i = 0; i < text.lines.size(); ++i) {
    const std::string_view flat = flat_view(text.lines[i], scratch);
    // Width zero is not wrapped, as that would put each character on a row of its own.
    if (!wrap || width == 0) rows.push_back(RowRef{i, 0, uint32_t(flat.size())});
    else wrap_line(flat, i, width, wrap->trim, rows);
  }
  return rows;
}

size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  size_t n = size_t(std::count(text.begin(), text.end(), '\n'));
  // A final line feed ends its line and does not open another: "a\nb" and "a\nb\n" both count 2.
  return text.back() == '\n' ? n : n + 1;
}

const WrappedText& WrapCache::prepare(std::string_view raw, uint16_t width, std::optional<Wrap> wrap) {
  const bool same_wrap = wrap_.has_value() == wrap.has_value() && (!wrap || wrap_->trim == wrap->trim);
  // A new width or wrap mode alone redoes the rows but keeps the parsed text. The returned
  // reference is to the cache's own member, which the next call may overwrite.
  if (valid_ && raw_ == raw) {
    if (width_ == width && same_wrap) return wrapped_;
  } else {
    raw_.assign(raw);
    wrapped_.text = Text::raw(raw_);
    wrapped_.source_lines = count_lines(raw_);
  }
  valid_ = true;
  width_ = width;
  wrap_ = wrap;
  wrapped_.rows = layout_rows(wrapped_.text, width, wrap);
  return wrapped_;
}

uint16_t render_line_part(Buffer& buf, uint16_t x, uint16_t y, uint16_t max_width, const Line& line,
                          size_t begin, size_t end, const Style& base) {
  const uint32_t limit = uint32_t(x) + max_width;
  size_t offset = 0;
  uint16_t col = x;
  for (const Span& span : line.spans) {
    const size_t s0 = offset, s1 = offset + span.content.size();
    offset = s1;
    if (s1 <= begin) continue;
    if (s0 >= end || col >= limit) break;
    // Turns line offsets into span offsets: for spans "abc" and "defg" with range 2 to 5, this
    // draws "c" and then "de".
    const size_t from = std::max(begin, s0) - s0;
    const size_t to = std::min(end, s1) - s0;
    col = buf.set_string(col, y, std::string_view(span.content).substr(from, to - from), base.patch(span.style),
                         uint16_t(limit - col));
  }
  return col;
}

void Paragraph::render(Rect area, Buffer& buf) const {
  const std::optional<Rect> frame = render_frame(area, buf, style_, block_);
  if (!frame || frame->empty()) return;
  const Rect inner = *frame;
  std::vector<RowRef> own;
  // Prepared rows are drawn as they are, so they must have been laid out for the inner width,
  // without the borders.
  const Text& text = prepared_ ? prepared_->text : text_;
  if (!prepared_) own = layout_rows(text_, inner.width, wrap_);
  const std::vector<RowRef>& rows = prepared_ ? prepared_->rows : own;
  for (uint16_t r = 0; r < inner.height; ++r) {
    // Scrolling counts wrapped rows, not source lines.
    const size_t idx = scroll_ + r;
    if (idx >= rows.size()) break;
    const RowRef& row = rows[idx];
    render_line_part(buf, inner.x, uint16_t(inner.y + r), inner.width, text.lines[row.line], row.begin, row.end,
                     Style{});
  }
}

}  // namespace vimo::cli::tui::toolkit
