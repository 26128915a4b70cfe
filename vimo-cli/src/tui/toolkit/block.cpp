/*
 * Draws a widget's frame and works out the area left for its content. List and Paragraph start
 * their own drawing with render_frame(), which clips the area to the buffer, paints the base
 * style, draws the block and returns what lies inside it. Drawing and inner() get the same clipped
 * area, so the content starts right next to the borders.
 */
#include "vimo/tui/toolkit/widgets.hpp"

namespace vimo::cli::tui::toolkit {

Rect Block::inner(Rect area) const {
  const int left = (borders & Left) ? 1 : 0, right = (borders & Right) ? 1 : 0;
  const int top = (borders & Top) ? 1 : 0, bottom = (borders & Bottom) ? 1 : 0;
  Rect r = area;
  // An area of width 1 with both side borders gets inner width 0; without the clamp the
  // subtraction would wrap round in uint16_t.
  r.x = uint16_t(area.x + std::min<int>(left, area.width));
  r.y = uint16_t(area.y + std::min<int>(top, area.height));
  r.width = uint16_t(std::max(0, int(area.width) - left - right));
  r.height = uint16_t(std::max(0, int(area.height) - top - bottom));
  return r;
}

std::optional<Rect> render_frame(Rect area, Buffer& buf, Style style, const std::optional<Block>& block) {
  area = area.intersection(buf.area());
  if (area.empty()) return std::nullopt;
  buf.set_style(area, style);
  if (!block) return area;
  block->render(area, buf);
  // This can still be an empty area, such as height 2 with top and bottom borders, so callers
  // check for that as well as for nullopt.
  return block->inner(area);
}

void Block::render(Rect area, Buffer& buf) const {
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style);
  const uint16_t x0 = area.x, y0 = area.y, x1 = uint16_t(area.right() - 1), y1 = uint16_t(area.bottom() - 1);
  auto put = [&](uint16_t x, uint16_t y, const char* s) {
    Cell& c = buf.at(x, y);
    c.symbol = s;
    c.set_style(border_style);
  };
  if (borders & Top)
    for (uint16_t x = x0; x <= x1; ++x) put(x, y0, "─");
  if (borders & Bottom)
    for (uint16_t x = x0; x <= x1; ++x) put(x, y1, "─");
  if (borders & Left)
    for (uint16_t y = y0; y <= y1; ++y) put(x0, y, "│");
  if (borders & Right)
    for (uint16_t y = y0; y <= y1; ++y) put(x1, y, "│");
  // Corners come after the edges, which have already written a plain line into these cells.
  if ((borders & Top) && (borders & Left)) put(x0, y0, "┌");
  if ((borders & Top) && (borders & Right)) put(x1, y0, "┐");
  if ((borders & Bottom) && (borders & Left)) put(x0, y1, "└");
  if ((borders & Bottom) && (borders & Right)) put(x1, y1, "┘");
  if (title && (borders & Top)) {
    const int left = (borders & Left) ? 1 : 0, right = (borders & Right) ? 1 : 0;
    const int room = int(area.width) - left - right;
    if (room > 0) {
      const Line& t = *title;
      render_line_part(buf, uint16_t(x0 + left), y0, uint16_t(room), t, 0, SIZE_MAX, Style{});
    }
  }
}

}  // namespace vimo::cli::tui::toolkit
