#include "vimo/core/performer.hpp"

#include <algorithm>
#include <span>

#include "vimo/text.hpp"

namespace vimo::core::performer {

using grid::Grid;

namespace {

// The sum clamps to `limit` without wrapping around.
uint16_t clamped_add(uint16_t a, uint16_t b, uint16_t limit) {
  return uint16_t(std::min<uint32_t>(uint32_t(a) + b, limit));
}

uint16_t last_index(uint16_t size) { return size ? uint16_t(size - 1) : 0; }

uint32_t indexed_colour(const Grid& g, uint8_t index) {
  if (index < 16) return g.palette[index];
  uint32_t r, gr, b;
  if (index < 232) {
    uint32_t i = index - 16;
    auto component = [](uint32_t c) { return c == 0 ? 0u : c * 40 + 55; };
    r = component(i / 36);
    gr = component((i / 6) % 6);
    b = component(i % 6);
  } else {
    r = gr = b = uint32_t(index - 232) * 10 + 8;
  }
  return (r << 24) | (gr << 16) | (b << 8) | 0xFF;
}

// Reads an extended colour after 38 or 48 starting at values[i]; returns the index after it.
size_t extended_colour(const Grid& g, std::span<const uint16_t> values, size_t i, uint32_t& colour) {
  if (i >= values.size()) return i;
  uint16_t form = values[i++];
  if (form == 5) {
    if (i >= values.size()) return i;
    colour = indexed_colour(g, uint8_t(values[i] & 0xFF));
    return i + 1;
  }
  if (form == 2) {
    if (i + 3 > values.size()) return values.size();
    uint32_t r = values[i], gr = values[i + 1], b = values[i + 2];
    colour = (r << 24) | (gr << 16) | (b << 8) | 0xFF;
    return i + 3;
  }
  return i;
}

}  // namespace

void GridPerformer::print(char32_t c) {
  if (c < 0xA0) return grid_.put_char_with_width(c, 1);
  int width = grid::char_width(c);
  if (width == 0) {
    grid_.compose_combining(c);
  } else {
    grid_.put_char_with_width(c, width);
  }
}

void GridPerformer::print_ascii(const unsigned char* bytes, size_t n) { grid_.put_ascii(bytes, n); }

void GridPerformer::execute(uint8_t byte) {
  switch (byte) {
    case 0x07:
      events_.push_back(PerformerEvent::bell());
      break;
    case 0x08:
      if (grid_.cursor_col > 0) grid_.cursor_col -= 1;
      break;
    case 0x09:
      grid_.cursor_col = std::min<uint16_t>(last_index(grid_.cols), uint16_t((grid_.cursor_col / 8) * 8 + 8));
      break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      grid_.line_feed();
      break;
    case 0x0D:
      grid_.cursor_col = 0;
      break;
    default:
      break;
  }
}

void GridPerformer::esc_dispatch(std::string_view, bool, uint8_t final_byte) {
  if (final_byte == '7') grid_.save_cursor();
  if (final_byte == '8') grid_.restore_cursor();
}

void GridPerformer::osc_dispatch(const parser::OscParams& params, bool) {
  if (params.count < 2) return;
  if (params.items[0] != "0" && params.items[0] != "2") return;
  events_.push_back(PerformerEvent::make_title(text::lossy_utf8(params.items[1])));
}

void GridPerformer::csi_dispatch(const parser::Params& params, std::string_view intermediates, bool,
                                 char final_byte) {
  if (!intermediates.empty() && intermediates.front() == '?') {
    if (final_byte == 'h' || final_byte == 'l') set_private_modes(params, final_byte == 'h');
    return;
  }
  uint16_t p1 = params.first(0);
  uint16_t p2 = params.first(1);
  uint16_t n = p1 ? p1 : 1;
  Grid& g = grid_;
  switch (final_byte) {
    case 'A':
      g.cursor_row = g.cursor_row > n ? uint16_t(g.cursor_row - n) : 0;
      break;
    case 'B':
      g.cursor_row = clamped_add(g.cursor_row, n, last_index(g.rows));
      break;
    case 'C':
      g.cursor_col = clamped_add(std::min(g.cursor_col, last_index(g.cols)), n, last_index(g.cols));
      break;
    case 'D':
      g.cursor_col = g.cursor_col > n ? uint16_t(g.cursor_col - n) : 0;
      break;
    case 'H':
    case 'f':
      g.cursor_row = std::min<uint16_t>(p1 ? p1 - 1 : 0, last_index(g.rows));
      g.cursor_col = std::min<uint16_t>(p2 ? p2 - 1 : 0, last_index(g.cols));
      break;
    case 'J':
      g.erase_display();
      break;
    case 'K':
      g.erase_line_right();
      break;
    case 'm':
      select_graphic_rendition(params);
      break;
    case 'r':
      set_scroll_region(p1, p2);
      break;
    case 's':
      g.save_cursor();
      break;
    case 'u':
      g.restore_cursor();
      break;
    case 'n':
      answer_status_report(p1);
      break;
    case 'c':
      answer_device_attributes(intermediates, p1);
      break;
    default:
      break;
  }
}

void GridPerformer::set_scroll_region(uint16_t p1, uint16_t p2) {
  Grid& g = grid_;
  uint16_t top = std::min<uint16_t>(p1 ? p1 - 1 : 0, last_index(g.rows));
  uint16_t bottom = p2 > 0 ? std::min<uint16_t>(p2 - 1, last_index(g.rows)) : last_index(g.rows);
  if (bottom < top) bottom = top;
  g.scroll_top = top;
  g.scroll_bottom = bottom;
  g.cursor_row = top;
  g.cursor_col = 0;
}

// Device status: 5 asks whether the terminal is well (it is), 6 where the cursor is, 1-based,
// counted from the scroll region's top in origin mode; a pending wrap reports the last column.
void GridPerformer::answer_status_report(uint16_t what) {
  if (what == 5) events_.push_back(PerformerEvent::make_reply("\x1b[0n"));
  if (what != 6) return;
  const Grid& g = grid_;
  const uint16_t top = g.origin_mode ? g.scroll_top : 0;
  const unsigned row = unsigned(g.cursor_row >= top ? g.cursor_row - top : 0) + 1;
  const unsigned col = unsigned(std::min(g.cursor_col, last_index(g.cols))) + 1;
  events_.push_back(PerformerEvent::make_reply("\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "R"));
}

// Primary attributes: a VT100 with advanced video; secondary: the type and version tmux answers.
void GridPerformer::answer_device_attributes(std::string_view intermediates, uint16_t what) {
  if (what != 0) return;
  if (intermediates.empty()) events_.push_back(PerformerEvent::make_reply("\x1b[?1;2c"));
  if (intermediates == ">") events_.push_back(PerformerEvent::make_reply("\x1b[>84;0;0c"));
}

void GridPerformer::set_private_modes(const parser::Params& params, bool set) {
  Grid& g = grid_;
  for (uint16_t mode : params.values()) {
    switch (mode) {
      case 1: g.app_cursor_keys = set; break;
      case 25: g.cursor_visible = set; break;
      case 47:
      case 1047:
      case 1049:
        if (set) {
          g.enter_alt_screen();
        } else {
          g.leave_alt_screen();
        }
        break;
      case 1000: g.mouse_tracking = set; break;
      case 1002: g.mouse_button_motion = set; break;
      case 1006: g.mouse_sgr = set; break;
      case 2004: g.bracketed_paste = set; break;
      default: break;
    }
  }
}

void GridPerformer::select_graphic_rendition(const parser::Params& params) {
  static constexpr uint16_t reset[] = {0};
  std::span<const uint16_t> values = params.values();
  if (values.empty()) values = reset;
  grid::Pen& pen = grid_.pen;
  size_t i = 0;
  while (i < values.size()) {
    uint16_t v = values[i++];
    if (v >= 30 && v <= 37) {
      pen.fg = grid_.palette[v - 30];
    } else if (v >= 40 && v <= 47) {
      pen.bg = grid_.palette[v - 40];
    } else if (v >= 90 && v <= 97) {
      pen.fg = grid_.palette[v - 82];
    } else if (v >= 100 && v <= 107) {
      pen.bg = grid_.palette[v - 92];
    } else {
      switch (v) {
        case 0: pen = grid::Pen{0, grid_.default_fg, grid_.default_bg}; break;
        case 1: pen.attrs |= grid::BOLD; break;
        case 2: pen.attrs |= grid::DIM; break;
        case 3: pen.attrs |= grid::ITALIC; break;
        case 4: pen.attrs |= grid::UNDERLINE; break;
        case 7: pen.attrs |= grid::INVERSE; break;
        case 9: pen.attrs |= grid::STRIKE; break;
        case 22: pen.attrs &= ~(grid::BOLD | grid::DIM); break;
        case 23: pen.attrs &= ~grid::ITALIC; break;
        case 24: pen.attrs &= ~grid::UNDERLINE; break;
        case 27: pen.attrs &= ~grid::INVERSE; break;
        case 29: pen.attrs &= ~grid::STRIKE; break;
        case 38: i = extended_colour(grid_, values, i, pen.fg); break;
        case 39: pen.fg = grid_.default_fg; break;
        case 48: i = extended_colour(grid_, values, i, pen.bg); break;
        case 49: pen.bg = grid_.default_bg; break;
        default: break;
      }
    }
  }
}

}  // namespace vimo::core::performer
