/*
 * Carries out on a Grid what the parser recognises, and queues as events what has to go elsewhere:
 * bells, titles and replies to queries. ESC and CSI sequences are looked up by introducer, marker,
 * intermediate and final byte in a constant table, through an index built on first use; the row
 * found is run with the parameters and its own default, and a sequence without a row changes
 * nothing but last_char. Text arrives through print(), or through print_ascii() for runs that need
 * no per-character care. Controls and both sequence dispatchers zero the grid's last_char, so a
 * repeat cannot reach back past them to earlier text.
 */
#include "vimo/core/performer.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "vimo/text.hpp"

namespace vimo::core::performer {

using grid::Grid;

namespace {

// ---- Colours and graphic rendition -------------------------------------------------------

uint32_t indexed_colour(const Grid& g, uint8_t index) {
  // The first 16 colours come from the palette, 16 to 231 form a 6x6x6 cube and the rest are greys
  // from 8 to 238. For 196, i is 180, which gives the components 5, 0, 0 and so pure red,
  // 0xFF0000FF.
  if (index < 16) return g.palette[index];
  uint32_t r, gr, b;
  if (index < 232) {
    uint32_t i = index - 16;
    // The six levels are 0, 95, 135, 175, 215 and 255: the first step is larger than the others,
    // so zero needs its own case.
    auto component = [](uint32_t c) { return c == 0 ? 0u : c * 40 + 55; };
    r = component(i / 36);
    gr = component((i / 6) % 6);
    b = component(i % 6);
  } else {
    r = gr = b = uint32_t(index - 232) * 10 + 8;
  }
  // Colours are packed with red in the top byte and an opaque alpha in the lowest.
  return (r << 24) | (gr << 16) | (b << 8) | 0xFF;
}

uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return (r << 24) | (g << 16) | (b << 8) | 0xFF; }

// Reads an extended colour after 38 or 48 from the values that follow it as separate
// parameters, starting at values[i]; returns the index after the values it used.
size_t extended_colour(const Grid& g, std::span<const uint16_t> values, size_t i, uint32_t& colour) {
  // A 38 or 48 at the very end has nothing to read and leaves the colour as it was.
  if (i >= values.size()) return i;
  uint16_t form = values[i++];
  if (form == 5) {
    if (i >= values.size()) return i;
    colour = indexed_colour(g, uint8_t(values[i] & 0xFF));
    return i + 1;
  }
  if (form == 2) {
    // A cut-off RGB colour uses up all that is left, so that in 38;2;10;20 the 10 and 20 are not
    // taken for attributes.
    if (i + 3 > values.size()) return values.size();
    colour = rgb(values[i], values[i + 1], values[i + 2]);
    return i + 3;
  }
  // With an unknown form only the form number is used up; the values after it are read as ordinary
  // attributes.
  return i;
}

// An extended colour written with sub-parameters: 38:5:n, and 38:2:r:g:b or, with the
// colour space the standard puts first, 38:2:space:r:g:b.
void colon_colour(const Grid& g, std::span<const uint16_t> group, uint32_t& colour) {
  if (group.size() >= 3 && group[1] == 5) colour = indexed_colour(g, uint8_t(group[2] & 0xFF));
  if (group.size() == 5 && group[1] == 2) colour = rgb(group[2], group[3], group[4]);
  // An empty colour space still counts as a value: 38:2::10:20:30 arrives as 38, 2, 0, 10, 20, 30,
  // so the components start at index 3.
  if (group.size() >= 6 && group[1] == 2) colour = rgb(group[3], group[4], group[5]);
}

// The pen holds resolved colours, not palette indexes, so changing the palette later does not
// alter a colour already chosen.
void apply_sgr_value(Grid& g, uint16_t v) {
  grid::Pen& pen = g.pen;
  if (v >= 30 && v <= 37) {
    pen.fg = g.palette[v - 30];
  } else if (v >= 40 && v <= 47) {
    pen.bg = g.palette[v - 40];
  } else if (v >= 90 && v <= 97) {
    // The bright colours are palette entries 8 to 15: 90 - 82 is 8, and likewise 100 - 92 for the
    // background.
    pen.fg = g.palette[v - 82];
  } else if (v >= 100 && v <= 107) {
    pen.bg = g.palette[v - 92];
  } else {
    switch (v) {
      case 0: pen = grid::Pen{0, g.default_fg, g.default_bg}; break;
      case 1: pen.attrs |= grid::BOLD; break;
      case 2: pen.attrs |= grid::DIM; break;
      case 3: pen.attrs |= grid::ITALIC; break;
      case 4: pen.attrs |= grid::UNDERLINE; break;
      case 7: pen.attrs |= grid::INVERSE; break;
      case 9: pen.attrs |= grid::STRIKE; break;
      // Bold and dim share one code for switching off, so both bits go together.
      case 22: pen.attrs &= ~(grid::BOLD | grid::DIM); break;
      case 23: pen.attrs &= ~grid::ITALIC; break;
      case 24: pen.attrs &= ~grid::UNDERLINE; break;
      case 27: pen.attrs &= ~grid::INVERSE; break;
      case 29: pen.attrs &= ~grid::STRIKE; break;
      case 39: pen.fg = g.default_fg; break;
      case 49: pen.bg = g.default_bg; break;
      default: break;
    }
  }
}

// A parameter with sub-parameters is one attribute: 4:n is an underline style (4:0 none),
// 38:... and 48:... a colour; any other is not understood and left alone.
void apply_sgr_group(Grid& g, std::span<const uint16_t> group) {
  // The caller passes only groups of two or more values, which is what makes reading group[1]
  // valid.
  switch (group[0]) {
    case 4:
      if (group[1] == 0) g.pen.attrs &= ~grid::UNDERLINE;
      else g.pen.attrs |= grid::UNDERLINE;
      break;
    case 38: colon_colour(g, group, g.pen.fg); break;
    case 48: colon_colour(g, group, g.pen.bg); break;
    default: break;
  }
}

void select_graphic_rendition(Grid& g, const parser::Params& params) {
  // CSI m without parameters yields no group at all and means the same as CSI 0 m.
  if (params.group_count() == 0) return apply_sgr_value(g, 0);
  std::span<const uint16_t> values = params.values();
  for (size_t gi = 0; gi < params.group_count(); ++gi) {
    std::span<const uint16_t> group = params.group(gi);
    if (group.size() > 1) {
      apply_sgr_group(g, group);
      continue;
    }
    const uint16_t v = group[0];
    if (v != 38 && v != 48) {
      apply_sgr_value(g, v);
      continue;
    }
    // 38;5;n and 38;2;r;g;b take the parameters after them, which are not read again.
    const size_t next = size_t(group.data() - values.data()) + 1;
    // Both positions count values, not groups, so the loop below can skip the groups that were
    // used. For 38;5;196;1, next is 1 and after is 3; gi moves on to the group of 196, and the
    // outer loop continues with 1, bold.
    const size_t after = extended_colour(g, values, next, v == 38 ? g.pen.fg : g.pen.bg);
    while (gi + 1 < params.group_count() && size_t(params.group(gi + 1).data() - values.data()) < after) ++gi;
  }
}

// ---- Modes -------------------------------------------------------------------------------

struct Mode {
  uint16_t number;
  // Receives true for a sequence ending in 'h' and false for one ending in 'l'.
  void (*apply)(Grid&, bool set);
};

// Kept apart from the table below because the '?' marker opens a separate number space: CSI 4 h is
// insert mode, while CSI ? 4 h matches nothing here.
constexpr Mode kAnsiModes[] = {
    {4, [](Grid& g, bool set) { g.insert_mode = set; }},
};

constexpr Mode kDecModes[] = {
    {1, [](Grid& g, bool set) { g.app_cursor_keys = set; }},
    {6, [](Grid& g, bool set) { g.set_origin_mode(set); }},
    {7, [](Grid& g, bool set) { g.auto_wrap = set; }},
    {25, [](Grid& g, bool set) { g.cursor_visible = set; }},
    // 47 and 1047 switch screens and leave the cursor; 1049 also saves and restores it.
    {47, [](Grid& g, bool set) { set ? g.enter_alt_screen(false) : g.leave_alt_screen(false); }},
    {1047, [](Grid& g, bool set) { set ? g.enter_alt_screen(false) : g.leave_alt_screen(false); }},
    {1049, [](Grid& g, bool set) { set ? g.enter_alt_screen(true) : g.leave_alt_screen(true); }},
    {1000, [](Grid& g, bool set) { g.mouse_tracking = set; }},
    {1002, [](Grid& g, bool set) { g.mouse_button_motion = set; }},
    {1006, [](Grid& g, bool set) { g.mouse_sgr = set; }},
    {2004, [](Grid& g, bool set) { g.bracketed_paste = set; }},
};

// Every value of every parameter group, sub-parameters included, is a mode number.
template <size_t N>
void set_modes(const Mode (&modes)[N], Grid& g, const parser::Params& params, bool set) {
  // A number without an entry is passed over and the rest still apply, so one sequence such as CSI
  // ? 1000;1006 h can set several modes.
  for (uint16_t number : params.values()) {
    for (const Mode& mode : modes) {
      if (mode.number == number) mode.apply(g, set);
    }
  }
}

// ---- The control functions ---------------------------------------------------------------

// What a row's operation is given: the parameters, read with the row's default.
struct Args {
  const parser::Params& params;
  // Rows that use position() need 1 here: with 0, an absent parameter would become 0 - 1 and wrap
  // to 65535.
  uint16_t fallback;
  // The first value of parameter group i; the default when it is absent or 0.
  uint16_t n(size_t i = 0) const {
    const uint16_t v = params.first(i);
    return v ? v : fallback;
  }
  // A 1-based position as a 0-based one.
  uint16_t position(size_t i) const { return uint16_t(n(i) - 1); }
};

// Built afresh for each dispatch from references to the performer's own grid and event list, so an
// operation's effects land there directly.
struct Target {
  Grid& grid;
  std::vector<PerformerEvent>& events;
};

// Device status: 5 asks whether the terminal is well (it is), 6 where the cursor is, 1-based,
// counted from the scroll region's top in origin mode; a pending wrap reports the last column.
void answer_status_report(Target& t, const Args& a) {
  // Read without the default, so a bare CSI n counts as 0 and gets no answer.
  const uint16_t what = a.params.first(0);
  if (what == 5) t.events.push_back(PerformerEvent::make_reply("\x1b[0n"));
  if (what != 6) return;
  const Grid& g = t.grid;
  const uint16_t top = g.origin_mode ? g.scroll_top : 0;
  // In origin mode with the region's top at row 4, a cursor on row 9 is reported as 6. A cursor
  // above the top is reported as row 1, since the unsigned difference must not go below zero.
  const unsigned row = unsigned(g.cursor_row >= top ? g.cursor_row - top : 0) + 1;
  // While a wrap is pending the column equals cols: with 80 columns, 80 is cut to 79 and reported
  // as 80. A grid without columns reports 1.
  const unsigned col = unsigned(std::min<uint16_t>(g.cursor_col, g.cols ? g.cols - 1 : 0)) + 1;
  t.events.push_back(PerformerEvent::make_reply("\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "R"));
}

// Primary attributes: a VT100 with advanced video; secondary: the type and version tmux answers.
void answer_primary_attributes(Target& t, const Args& a) {
  if (a.params.first(0) == 0) t.events.push_back(PerformerEvent::make_reply("\x1b[?1;2c"));
}

void answer_secondary_attributes(Target& t, const Args& a) {
  if (a.params.first(0) == 0) t.events.push_back(PerformerEvent::make_reply("\x1b[>84;0;0c"));
}

// The values also serve as the first index into the rows of ControlIndex, so they must stay 0 and
// 1.
enum class Introducer : uint8_t { Esc, Csi };

// Introducer, marker, intermediate and final byte together are the key, and all four must match
// exactly: CSI ? J finds no row, although CSI J does.
struct ControlFunction {
  Introducer introducer;
  char marker;        // a CSI's private marker ('?', '>', '=', '<'), or 0
  char intermediate;  // the intermediate byte (' ' to '/'), or 0
  char final_byte;
  void (*operation)(Target&, const Args&);
  uint16_t fallback;  // the default of a parameter that is absent or 0
};

constexpr Introducer ESC = Introducer::Esc;
constexpr Introducer CSI = Introducer::Csi;

// Adding a row is enough to support another sequence, as the index is built from this table.
// Should two rows have the same key, the earlier one is used.
constexpr ControlFunction kControlFunctions[] = {
    // Cursor motion.
    {CSI, 0, 0, 'A', [](Target& t, const Args& a) { t.grid.cursor_up(a.n()); }, 1},
    {CSI, 0, 0, 'B', [](Target& t, const Args& a) { t.grid.cursor_down(a.n()); }, 1},
    {CSI, 0, 0, 'C', [](Target& t, const Args& a) { t.grid.cursor_forward(a.n()); }, 1},
    {CSI, 0, 0, 'D', [](Target& t, const Args& a) { t.grid.cursor_back(a.n()); }, 1},
    {CSI, 0, 0, 'E', [](Target& t, const Args& a) { t.grid.cursor_next_line(a.n()); }, 1},
    {CSI, 0, 0, 'F', [](Target& t, const Args& a) { t.grid.cursor_previous_line(a.n()); }, 1},
    {CSI, 0, 0, 'G', [](Target& t, const Args& a) { t.grid.move_to_column(a.position(0)); }, 1},
    {CSI, 0, 0, '`', [](Target& t, const Args& a) { t.grid.move_to_column(a.position(0)); }, 1},
    // HPR and VPR move as CUF and CUD do.
    {CSI, 0, 0, 'a', [](Target& t, const Args& a) { t.grid.cursor_forward(a.n()); }, 1},
    {CSI, 0, 0, 'd', [](Target& t, const Args& a) { t.grid.move_to_row(a.position(0)); }, 1},
    {CSI, 0, 0, 'e', [](Target& t, const Args& a) { t.grid.cursor_down(a.n()); }, 1},
    {CSI, 0, 0, 'H', [](Target& t, const Args& a) { t.grid.move_to(a.position(0), a.position(1)); }, 1},
    {CSI, 0, 0, 'f', [](Target& t, const Args& a) { t.grid.move_to(a.position(0), a.position(1)); }, 1},
    {CSI, 0, 0, 'I', [](Target& t, const Args& a) { t.grid.tab_forward(a.n()); }, 1},
    {CSI, 0, 0, 'Z', [](Target& t, const Args& a) { t.grid.tab_backward(a.n()); }, 1},
    {ESC, 0, 0, 'D', [](Target& t, const Args&) { t.grid.line_feed(); }, 0},
    {ESC, 0, 0, 'E', [](Target& t, const Args&) { t.grid.next_line(); }, 0},
    {ESC, 0, 0, 'M', [](Target& t, const Args&) { t.grid.reverse_index(); }, 0},
    // Erasing and editing.
    {CSI, 0, 0, 'J', [](Target& t, const Args& a) {
       // Reads the raw parameter because 0 is a choice of its own here, not a request for a
       // default; values above 3 do nothing.
       switch (a.params.first(0)) {
         case 0: return t.grid.erase_below();
         case 1: return t.grid.erase_above();
         case 2: return t.grid.erase_display();
         case 3: return t.grid.clear_scrollback();
         default: return;
       }
     }, 0},
    {CSI, 0, 0, 'K', [](Target& t, const Args& a) {
       switch (a.params.first(0)) {
         case 0: return t.grid.erase_line_right();
         case 1: return t.grid.erase_line_left();
         case 2: return t.grid.erase_line();
         default: return;
       }
     }, 0},
    {CSI, 0, 0, 'X', [](Target& t, const Args& a) { t.grid.erase_chars(a.n()); }, 1},
    {CSI, 0, 0, '@', [](Target& t, const Args& a) { t.grid.insert_blanks(a.n()); }, 1},
    {CSI, 0, 0, 'P', [](Target& t, const Args& a) { t.grid.delete_chars(a.n()); }, 1},
    {CSI, 0, 0, 'L', [](Target& t, const Args& a) { t.grid.insert_lines(a.n()); }, 1},
    {CSI, 0, 0, 'M', [](Target& t, const Args& a) { t.grid.delete_lines(a.n()); }, 1},
    {CSI, 0, 0, 'S', [](Target& t, const Args& a) { t.grid.scroll_up(a.n()); }, 1},
    {CSI, 0, 0, 'T', [](Target& t, const Args& a) { t.grid.scroll_down(a.n()); }, 1},
    {CSI, 0, 0, 'b', [](Target& t, const Args& a) { t.grid.repeat_last_char(a.n()); }, 1},
    // Tabs.
    {ESC, 0, 0, 'H', [](Target& t, const Args&) { t.grid.set_tab_stop(); }, 0},
    {CSI, 0, 0, 'g', [](Target& t, const Args& a) {
       if (a.params.first(0) == 0) t.grid.clear_tab_stop();
       if (a.params.first(0) == 3) t.grid.clear_tab_stops();
     }, 0},
    // Region, modes and rendition.
    {CSI, 0, 0, 'r', [](Target& t, const Args& a) {
       // The bottom has its own default, the last row, which the row's shared default of 1 cannot
       // express. On 24 rows CSI r gives 0 to 23, and CSI 5;20 r gives 4 to 19.
       const uint16_t bottom = a.params.first(1) ? uint16_t(a.params.first(1) - 1) : uint16_t(t.grid.rows - 1);
       t.grid.set_scroll_region(a.position(0), bottom);
     }, 1},
    {CSI, 0, 0, 'h', [](Target& t, const Args& a) { set_modes(kAnsiModes, t.grid, a.params, true); }, 0},
    {CSI, 0, 0, 'l', [](Target& t, const Args& a) { set_modes(kAnsiModes, t.grid, a.params, false); }, 0},
    {CSI, '?', 0, 'h', [](Target& t, const Args& a) { set_modes(kDecModes, t.grid, a.params, true); }, 0},
    {CSI, '?', 0, 'l', [](Target& t, const Args& a) { set_modes(kDecModes, t.grid, a.params, false); }, 0},
    {CSI, 0, 0, 'm', [](Target& t, const Args& a) { select_graphic_rendition(t.grid, a.params); }, 0},
    // Saves and resets.
    {ESC, 0, 0, '7', [](Target& t, const Args&) { t.grid.save_cursor(); }, 0},
    {ESC, 0, 0, '8', [](Target& t, const Args&) { t.grid.restore_cursor(); }, 0},
    {CSI, 0, 0, 's', [](Target& t, const Args&) { t.grid.save_cursor(); }, 0},
    {CSI, 0, 0, 'u', [](Target& t, const Args&) { t.grid.restore_cursor(); }, 0},
    {ESC, 0, 0, 'c', [](Target& t, const Args&) { t.grid.reset(); }, 0},
    {CSI, 0, '!', 'p', [](Target& t, const Args&) { t.grid.soft_reset(); }, 0},
    {ESC, 0, '#', '8', [](Target& t, const Args&) { t.grid.fill_alignment_pattern(); }, 0},
    // Character sets: G0 and G1 designated, SO and SI (in execute) choose between them.
    {ESC, 0, '(', '0', [](Target& t, const Args&) { t.grid.designate_charset(0, grid::Charset::DecGraphics); }, 0},
    {ESC, 0, '(', 'B', [](Target& t, const Args&) { t.grid.designate_charset(0, grid::Charset::Ascii); }, 0},
    {ESC, 0, ')', '0', [](Target& t, const Args&) { t.grid.designate_charset(1, grid::Charset::DecGraphics); }, 0},
    {ESC, 0, ')', 'B', [](Target& t, const Args&) { t.grid.designate_charset(1, grid::Charset::Ascii); }, 0},
    // Queries, answered to the program as its terminal would.
    {CSI, 0, 0, 'n', answer_status_report, 0},
    {CSI, 0, 0, 'c', answer_primary_attributes, 0},
    {CSI, '>', 0, 'c', answer_secondary_attributes, 0},
};

constexpr size_t kRowsPerFinal = 4;

// Evaluated at compile time. For each row it counts the rows with the same introducer and final
// byte, itself included, which is how many will share one slot of the index.
constexpr bool rows_per_final_fit() {
  for (const ControlFunction& row : kControlFunctions) {
    size_t same = 0;
    for (const ControlFunction& other : kControlFunctions)
      same += other.introducer == row.introducer && other.final_byte == row.final_byte;
    if (same > kRowsPerFinal) return false;
  }
  return true;
}
static_assert(rows_per_final_fit(), "more rows share a final byte than the index holds");

// The rows by introducer and final byte, so a dispatch looks at the few rows of its final.
class ControlIndex {
 public:
  // Puts each row into the first free place of its slot. The static_assert above guarantees there
  // is one; without it std::find could return end() and the write would land outside the slot. The
  // stored pointers stay valid because the table has static lifetime.
  ControlIndex() {
    for (const ControlFunction& row : kControlFunctions) {
      auto& slot = rows_[size_t(row.introducer)][uint8_t(row.final_byte) & 0x7F];
      *std::find(slot.begin(), slot.end(), nullptr) = &row;
    }
  }
  // Splits the collected bytes into marker and intermediate before comparing: "?" with 'h' looks
  // for the marker '?' and no intermediate, "!" with 'p' for no marker and the intermediate '!'.
  // Returns null when no row matches.
  const ControlFunction* find(Introducer introducer, std::string_view intermediates, uint8_t final_byte) const {
    char marker = 0, intermediate = 0;
    if (!intermediates.empty() && intermediates.front() >= '<' && intermediates.front() <= '?') {
      marker = intermediates.front();
      intermediates.remove_prefix(1);
    }
    // No row has two intermediates, so a longer sequence is refused rather than matched on its
    // first byte alone.
    if (intermediates.size() > 1) return nullptr;
    if (!intermediates.empty()) intermediate = intermediates.front();
    for (const ControlFunction* row : rows_[size_t(introducer)][final_byte & 0x7F]) {
      // Unused places in a slot are null and have to be skipped.
      if (row && row->marker == marker && row->intermediate == intermediate) return row;
    }
    return nullptr;
  }

 private:
  // The braces set every pointer to null, which the constructor relies on to find free places.
  std::array<std::array<std::array<const ControlFunction*, kRowsPerFinal>, 128>, 2> rows_{};
};

const ControlIndex& control_index() {
  // Built on the first call, which the language makes safe between threads, and only read from
  // then on.
  static const ControlIndex index;
  return index;
}

// DEC special graphics as an attached tmux client draws them; other bytes stay as they are.
char32_t dec_graphic(char32_t c) {
  static constexpr char32_t low[] = {U'→', U'←', U'↑', U'↓'};  // '+' ',' '-' '.'
  // Indexed by the distance from '`', so the order is fixed: 'q' is 17 places on and gives the
  // horizontal line.
  static constexpr char32_t high[] = {  // '`' to '~'
      U'◆', U'▒', U'␉', U'␌', U'␍', U'␊', U'°', U'±', U'␤', U'␋', U'┘', U'┐', U'┌', U'└', U'┼', U'⎺',
      U'⎻', U'─', U'⎼', U'⎽', U'├', U'┤', U'┴', U'┬', U'│', U'≤', U'≥', U'π', U'≠', U'£', U'·'};
  if (c >= '+' && c <= '.') return low[c - '+'];
  if (c == '0') return U'▮';
  if (c >= '`' && c <= '~') return high[c - '`'];
  return c;
}

}  // namespace

void GridPerformer::print(char32_t c) {
  Grid& g = grid_;
  // Only ASCII is translated; a character that came in as UTF-8 is printed as it is even while the
  // graphics set is active.
  if (c < 0x80 && g.active_charset_set() == grid::Charset::DecGraphics) c = dec_graphic(c);
  // The parser hands over characters only: controls, DEL and C1 never reach a cell.
  g.put_char(c);
}

void GridPerformer::print_ascii(const unsigned char* bytes, size_t n) {
  Grid& g = grid_;
  // Inserting, staying in the last column and translating to graphics are decided per character,
  // so these cases go through print(). One test covers the whole run because a run contains no
  // controls that could change the modes midway.
  if (g.insert_mode || !g.auto_wrap || g.active_charset_set() != grid::Charset::Ascii) {
    for (size_t i = 0; i < n; ++i) print(bytes[i]);
    return;
  }
  g.put_ascii(bytes, n);
  // This path bypasses print(), so the character a later CSI b repeats is recorded here. It needs
  // n to be at least 1, which the parser ensures by not sending empty runs.
  g.last_char = bytes[n - 1];
  g.last_char_width = 1;
}

void GridPerformer::execute(uint8_t byte) {
  Grid& g = grid_;
  // Done for each control, including those that have no case below.
  g.last_char = 0;
  switch (byte) {
    case 0x07:
      events_.push_back(PerformerEvent::bell());
      break;
    case 0x08:
      // Stops at column 0 and does not go back to the row above.
      if (g.cursor_col > 0) g.cursor_col -= 1;
      break;
    case 0x09:
      g.tab_forward(1);
      break;
    // Vertical tab and form feed are treated as line feeds.
    case 0x0A:
    case 0x0B:
    case 0x0C:
      g.line_feed();
      break;
    case 0x0D:
      g.cursor_col = 0;
      break;
    case 0x0E:
      // SO switches to G1 and SI, the next case, back to G0; which characters these hold was set
      // by the designating ESC sequences.
      g.shift_charset(1);
      break;
    case 0x0F:
      g.shift_charset(0);
      break;
    default:
      break;
  }
}

void GridPerformer::esc_dispatch(std::string_view intermediates, bool, uint8_t final_byte) {
  // Operations take their parameters by reference and an ESC sequence has none, so one shared
  // empty set stands in for them.
  static const parser::Params none;
  if (const ControlFunction* row = control_index().find(Introducer::Esc, intermediates, final_byte)) {
    Target target{grid_, events_};
    row->operation(target, Args{none, row->fallback});
  }
  grid_.last_char = 0;
}

void GridPerformer::osc_dispatch(const parser::OscParams& params, bool) {
  // A title needs a number and a text: "2" alone is ignored, while "2;" sets an empty title.
  if (params.count < 2) return;
  if (params.items[0] != "0" && params.items[0] != "2") return;
  // The parser passes OSC bytes on undecoded and may cut them at its buffer limit, even inside a
  // character, so the text is converted before it goes into the event.
  events_.push_back(PerformerEvent::make_title(text::lossy_utf8(params.items[1])));
}

void GridPerformer::csi_dispatch(const parser::Params& params, std::string_view intermediates, bool,
                                 char final_byte) {
  if (const ControlFunction* row = control_index().find(Introducer::Csi, intermediates, uint8_t(final_byte))) {
    Target target{grid_, events_};
    row->operation(target, Args{params, row->fallback});
  }
  // Cleared after the operation, not before, because the row for 'b' repeats that very character.
  grid_.last_char = 0;
}

}  // namespace vimo::core::performer
