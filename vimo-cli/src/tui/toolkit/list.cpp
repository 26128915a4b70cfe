/*
 * Draws a scrolling list of items that may take several rows, and keeps the selected one in view.
 * Rendering writes the clamped selection and the new offset back into the caller's ListState, so
 * the same state must be passed again for the scroll position to hold between frames.
 */
#include <algorithm>

#include "vimo/tui/toolkit/widgets.hpp"

namespace vimo::cli::tui::toolkit {

namespace {

// The first item to draw so that the selected item is fully visible, starting from `offset`.
size_t visible_offset(const std::vector<ListItem>& items, const ListState& state, size_t height) {
  // The saved offset may point past the end if the list has shrunk since.
  size_t offset = std::min(state.offset, items.empty() ? 0 : items.size() - 1);
  if (!state.selected) return offset;
  // Needs at least one item, or the subtraction wraps; render() returns earlier for an empty list.
  const size_t sel = std::min(*state.selected, items.size() - 1);
  if (sel < offset) return sel;
  // Does the selection end within the rows shown from `offset`?
  size_t used = 0;
  for (size_t i = offset; i <= sel; ++i) used += items[i].height();
  if (used <= height) return offset;
  // Walk back from the selection while the items still fit.
  size_t first = sel;
  used = items[sel].height();
  // With one-row items, height 5 and selection 7, this stops at 3 and shows items 3 to 7. A
  // selection taller than the area starts at its own first row.
  while (first > 0 && used + items[first - 1].height() <= height) {
    --first;
    used += items[first].height();
  }
  return first;
}

}  // namespace

void List::render(Rect area, Buffer& buf, ListState& state) const {
  const std::optional<Rect> frame = render_frame(area, buf, style_, block_);
  if (!frame) return;
  const Rect inner = *frame;
  if (inner.empty() || items_.empty()) {
    state.offset = 0;
    return;
  }
  if (state.selected && *state.selected >= items_.size()) state.selected = items_.size() - 1;
  state.offset = visible_offset(items_, state, inner.height);
  // While something is selected, every item is indented, so the text does not shift as the
  // selection moves.
  const uint16_t indent = state.selected ? uint16_t(display_width(highlight_symbol_)) : 0;
  uint16_t y = inner.y;
  for (size_t i = state.offset; i < items_.size() && y < inner.bottom(); ++i) {
    const ListItem& item = items_[i];
    const bool selected = state.selected && *state.selected == i;
    const uint16_t rows = uint16_t(std::min<size_t>(item.height(), inner.bottom() - y));
    const Rect item_area{inner.x, y, inner.width, rows};
    buf.set_style(item_area, item.style);
    for (uint16_t r = 0; r < rows; ++r) {
      const uint16_t row_y = uint16_t(y + r);
      uint16_t x = inner.x;
      if (indent > 0) {
        if (selected && r == 0) buf.set_string(x, row_y, highlight_symbol_, item.style, inner.width);
        // The clamp keeps x within inner.right(), or `room` below would wrap.
        x = uint16_t(x + std::min(indent, inner.width));
      }
      const uint16_t room = uint16_t(inner.right() - x);
      // Relies on height() being no more than the number of content lines.
      if (room > 0) render_line_part(buf, x, row_y, room, item.content.lines[r], 0, SIZE_MAX, item.style);
    }
    // Painted after the text so that the highlight goes over the item and span styles.
    if (selected) buf.set_style(item_area, highlight_style_);
    y = uint16_t(y + rows);
  }
}

}  // namespace vimo::cli::tui::toolkit
