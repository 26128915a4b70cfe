#pragma once
// The headless screen model of one terminal session: cells, cursor, pen, scroll region,
// alternate screen, modes, scrollback and a history of captured screen images.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::core::grid {

inline constexpr uint32_t BOLD = 0x01;
inline constexpr uint32_t ITALIC = 0x02;
inline constexpr uint32_t UNDERLINE = 0x04;
inline constexpr uint32_t INVERSE = 0x08;
inline constexpr uint32_t STRIKE = 0x10;
inline constexpr uint32_t DIM = 0x20;
inline constexpr uint32_t WIDE = 0x40;
inline constexpr uint32_t WIDE_SPACER = 0x80;

inline constexpr uint32_t DEFAULT_FG = 0xE8E8E8FF;
inline constexpr uint32_t DEFAULT_BG = 0x000000FF;

struct Cell {
  uint32_t ch = 0x20;
  uint32_t fg = DEFAULT_FG;
  uint32_t bg = DEFAULT_BG;
  uint32_t attrs = 0;
  bool operator==(const Cell&) const = default;
};

inline constexpr Cell BLANK{};

// A `Cell::ch` with this bit set names the several code points of one cell (a character with
// the marks, joiners and selectors printed after it, in order) by its number in the cluster
// store of the grid that printed it; any other `ch` is the cell's one character. Cells so stay
// 16 bytes, and a cell with a cluster is copied, packed, scrolled and compared like any other.
inline constexpr uint32_t CLUSTER = 0x80000000;
// Characters one cell holds at most; further marks on it are dropped, so a run of hundreds
// of marks costs one bounded cell.
inline constexpr size_t max_cluster_chars = 32;
// Each grid stores the clusters of its own cells: no output of one grid changes another's.
// A cluster no cell names any more is reclaimed; of such dead clusters a grid keeps at most
// this many before it reclaims them, so that its store is what its cells hold plus this.
inline constexpr size_t cluster_budget = size_t(1) << 16;

// A Unicode scalar value: what a `ch` without CLUSTER must be to stand for a character.
inline bool is_scalar_value(uint32_t ch) { return ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF); }

// One flag per cluster number: set for each cluster a cell names.
using ClusterMarks = std::vector<uint8_t>;
inline void mark_cluster(ClusterMarks& marks, uint32_t ch) {
  if (!(ch & CLUSTER)) return;
  if (const uint32_t number = ch & ~CLUSTER; number < marks.size()) marks[number] = 1;
}

// The clusters of one grid, by number. Equal clusters share a number; a number freed by
// `keep_marked` is given to a later cluster.
class ClusterStore {
 public:
  ClusterStore();
  ClusterStore(const ClusterStore& other);
  ClusterStore& operator=(const ClusterStore& other);
  ClusterStore(ClusterStore&&) noexcept;
  ClusterStore& operator=(ClusterStore&&) noexcept;
  ~ClusterStore();

  // The `ch` that names these characters, 0 when none does.
  uint32_t find(std::u32string_view chars) const;
  // Stores characters no number names yet; 0 when the numbers ran out.
  uint32_t add(std::u32string_view chars);
  // The characters of a `ch` that carries CLUSTER; empty for a number that names none.
  std::u32string_view chars(uint32_t ch) const;
  size_t size() const;
  // The flags `keep_marked` takes: one per number, all clear.
  ClusterMarks blank_marks() const;
  // Frees every cluster whose flag is clear.
  void keep_marked(const ClusterMarks& marks);

 private:
  struct Table;
  std::unique_ptr<Table> table_;  // none until the first cluster: an idle grid pays nothing
};

// The characters of the clusters that cells copied out of a grid name, under the grid's
// numbers: what a reader needs once it no longer holds the grid.
class ClusterChars {
 public:
  std::u32string_view chars(uint32_t ch) const;
  void add(uint32_t ch, std::u32string_view chars);
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<uint32_t, std::u32string>> entries_;  // by ch
};

// Appends what the cell shows as UTF-8: nothing for the right half of a wide character, a
// space for a value that is no character. A cluster's characters come from `clusters`.
void append_cell_text(std::string& out, const Cell& cell, const ClusterChars& clusters);

inline constexpr std::array<uint32_t, 16> PALETTE = {
    0x000000FF, 0xCC241DFF, 0x98971AFF, 0xD79921FF, 0x458588FF, 0xB16286FF, 0x689D6AFF, 0xEBDBB2FF,
    0x928374FF, 0xFB4934FF, 0xB8BB26FF, 0xFABD2FFF, 0x83A598FF, 0xD3869BFF, 0x8EC07CFF, 0xFBF1C7FF,
};

// Display width of one code point, 0, 1 or 2, as the C library's wcwidth gives it in a UTF-8
// locale (no width counts 0). Everything below U+00A0 counts 1. The screen and the console's
// cells both measure with it, so the console draws each row as its terminal counts it.
int char_width(char32_t c);

inline constexpr char32_t kZeroWidthJoiner = 0x200D;

// The join rule the screen and the console's cells share: a code point of `width` joins the
// cell before it when it takes no column, or when it is wide and comes right after a ZWJ that
// joined that cell (an emoji sequence is one picture); any other starts a cell of its own.
inline bool joins_cell_before(int width, bool after_joiner) { return width == 0 || (width == 2 && after_joiner); }

// One line of cells, packed: trailing blank cells are dropped (the width is kept), the styles
// used are listed once, runs of cells refer to them, and the characters take 1, 2 or 4 bytes
// each as the line needs. A wide character with its plain right half counts as one run unit.
// Immutable once packed; equal lines pack to equal bytes.
class PackedLine {
 public:
  PackedLine(const Cell* cells, size_t width);
  PackedLine(const PackedLine& other);
  PackedLine& operator=(const PackedLine& other);
  PackedLine(PackedLine&&) noexcept = default;
  PackedLine& operator=(PackedLine&&) noexcept = default;

  size_t width() const { return width_of(bytes_.get()); }
  // Writes exactly n cells: the line cut or padded with blank cells.
  void unpack(Cell* out, size_t n) const { unpack_bytes(bytes_.get(), out, n); }
  std::vector<Cell> cells() const { return cells_of(bytes_.get()); }
  bool operator==(const PackedLine& other) const;

  // The packed bytes, which can be kept elsewhere and read with the functions below.
  const uint8_t* data() const { return bytes_.get(); }
  size_t byte_size() const { return size_of_bytes(bytes_.get()); }
  static size_t size_of_bytes(const uint8_t* bytes);
  static size_t width_of(const uint8_t* bytes);
  static void unpack_bytes(const uint8_t* bytes, Cell* out, size_t n);
  static std::vector<Cell> cells_of(const uint8_t* bytes);
  // Marks the clusters the line's cells name.
  static void mark_clusters(const uint8_t* bytes, ClusterMarks& marks);

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

// Gives back memory that was mapped `length` bytes long.
struct UnmapBytes {
  size_t length = 0;
  void operator()(uint8_t* bytes) const;
};

// Lines that scrolled off, oldest first; each read gives the line at the width it had.
// The packed lines lie end to end in large blocks, oldest block first, and a block is freed
// when its last line leaves. The blocks are mapped apart from the heap: lines that stay for
// long would otherwise sit among the short-lived buffers of a burst of output and keep the
// heap's pages from going back to the system once the burst is over.
class Scrollback {
 public:
  Scrollback() = default;
  Scrollback(const Scrollback& other);
  Scrollback& operator=(const Scrollback& other);
  Scrollback(Scrollback&&) noexcept = default;
  Scrollback& operator=(Scrollback&&) noexcept = default;

  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  std::vector<Cell> operator[](size_t i) const { return PackedLine::cells_of(lines_[i]); }
  std::vector<Cell> front() const { return (*this)[0]; }
  std::vector<Cell> back() const { return (*this)[size() - 1]; }
  size_t width(size_t i) const { return PackedLine::width_of(lines_[i]); }
  void unpack(size_t i, Cell* out, size_t n) const { PackedLine::unpack_bytes(lines_[i], out, n); }
  void push_back(const Cell* line, size_t width);
  void push_back(const std::vector<Cell>& line) { push_back(line.data(), line.size()); }
  void pop_front();
  void clear();
  bool operator==(const Scrollback& other) const;
  void mark_clusters(ClusterMarks& marks) const;

 private:
  struct Block {
    std::unique_ptr<uint8_t, UnmapBytes> bytes;
    size_t capacity = 0;
    size_t used = 0;
    size_t lines = 0;  // lines of this block still held
  };
  void append(const uint8_t* bytes, size_t n);
  // An empty block of at least n bytes: the spare when it is large enough, else a new one.
  Block take_block(size_t n);

  std::deque<const uint8_t*> lines_;
  std::deque<Block> blocks_;
  // The last block emptied, kept for the next: a full scrollback frees one block for each it
  // fills, and mapping and faulting in a fresh one each time would halve printing speed.
  std::optional<Block> spare_;
};

// Captured screens, oldest first. A row equal to the same row of the previous frame shares
// its packed line, so an unchanged screen costs little more than its row pointers.
class FrameHistory {
 public:
  size_t size() const { return frames_.size(); }
  bool empty() const { return frames_.empty(); }
  std::vector<Cell> operator[](size_t i) const { return unpack(frames_[i]); }
  std::vector<Cell> front() const { return unpack(frames_.front()); }
  std::vector<Cell> back() const { return unpack(frames_.back()); }
  void push_back(const std::vector<Cell>& cells, uint16_t cols);
  void pop_front() { frames_.pop_front(); }
  void clear() { frames_.clear(); }
  void mark_clusters(ClusterMarks& marks) const;

 private:
  using Frame = std::vector<std::shared_ptr<const PackedLine>>;
  static std::vector<Cell> unpack(const Frame& frame);
  std::deque<Frame> frames_;
};

struct Pen {
  uint32_t attrs = 0;
  uint32_t fg = DEFAULT_FG;
  uint32_t bg = DEFAULT_BG;
  bool operator==(const Pen&) const = default;
};

// The character sets a terminal can designate into G0 and G1.
enum class Charset : uint8_t { Ascii, DecGraphics };

struct AltScreenSave {
  std::vector<Cell> cells;
  bool cursor_visible = true;
};

// The cursor and pen as mode 1049 saved them on entering the alternate screen.
struct ScreenSwitchCursor {
  Pen pen;
  uint16_t cursor_col = 0;
  uint16_t cursor_row = 0;
  bool operator==(const ScreenSwitchCursor&) const = default;
};

// A cursor_col equal to cols is kept: a save in pending wrap restores the pending wrap.
struct SavedCursor {
  uint32_t attrs = 0;
  uint32_t fg = DEFAULT_FG;
  uint16_t cursor_col = 0;
  uint16_t cursor_row = 0;
  uint32_t bg = DEFAULT_BG;
  bool origin_mode = false;
  std::array<Charset, 2> charsets{};
  uint8_t active_charset = 0;
};

class Grid {
 public:
  static constexpr size_t scrollback_limit = 5000;
  static constexpr size_t frame_limit = 400;

  Grid(uint16_t cols, uint16_t rows);

  // Prints one code point at the cursor with the pen, at its own width: a zero-width one joins
  // the cell before the cursor, as does a wide one right after a ZWJ (adding no width); any
  // other starts a cell of its own, printed as the modes say.
  void put_char(char32_t c);
  // Starts a cell for a character whose width the caller already knows (1 or 2).
  void put_char_with_width(char32_t c, int width);
  // Prints a character of width 1 or 2 as the modes say: without auto-wrap the last column
  // is overwritten, in insert mode the row's cells move right first. Kept for repeating.
  void print_char(char32_t c, int width);
  // A run of printable ASCII (0x20-0x7E), each of width 1.
  void put_ascii(const unsigned char* bytes, size_t n);
  // Appends a zero-width code point to the cell before the cursor (the whole wide character
  // when that is a right half); at column 0 it is dropped.
  void compose_combining(char32_t mark);
  // Scroll the region up or down by n rows, blanks coming in.
  void scroll_up(uint16_t n);
  void scroll_down(uint16_t n);
  void line_feed();
  // A carriage return and a line feed.
  void next_line();
  // Up one row, scrolling the region down at its top.
  void reverse_index();
  // The alternate screen starts blank; save_cursor also keeps the cursor and pen (mode 1049).
  void enter_alt_screen(bool save_cursor = true);
  // Back to the primary screen if the alternate one is shown; restore_cursor then gives back
  // the cursor and pen of the last save, on either screen (mode 1049).
  void leave_alt_screen(bool restore_cursor = true);
  void save_cursor();
  void restore_cursor();

  // Erasing: the cells become blank in the default colours; the cursor does not move.
  void erase_below();
  void erase_above();
  void erase_display();
  void clear_scrollback();
  void erase_line_right();
  void erase_line_left();
  void erase_line();
  void erase_chars(uint16_t n);
  // Editing at the cursor: cells shift along the row, lines within the scroll region.
  void insert_blanks(uint16_t n);
  void delete_chars(uint16_t n);
  void insert_lines(uint16_t n);
  void delete_lines(uint16_t n);
  // Prints the last printed character n more times.
  void repeat_last_char(uint16_t n);

  // Cursor motion. Each ends a pending wrap; up and down stop at the region's edge when
  // the cursor starts inside it. Rows given to move_to and move_to_row count from the
  // region's top in origin mode.
  void cursor_up(uint16_t n);
  void cursor_down(uint16_t n);
  void cursor_forward(uint16_t n);
  void cursor_back(uint16_t n);
  // Down or up n rows as cursor_down and cursor_up do, to the first column.
  void cursor_next_line(uint16_t n);
  void cursor_previous_line(uint16_t n);
  void move_to(uint16_t row, uint16_t col);
  void move_to_row(uint16_t row);
  void move_to_column(uint16_t col);

  // Tab stops: every 8 columns at first.
  void tab_forward(uint16_t n);
  void tab_backward(uint16_t n);
  void set_tab_stop();
  void clear_tab_stop();
  void clear_tab_stops();

  // Rows are 0-based and inclusive; a region of fewer than two rows is refused.
  void set_scroll_region(uint16_t top, uint16_t bottom);
  void set_origin_mode(bool on);
  void designate_charset(uint8_t slot, Charset set);
  void shift_charset(uint8_t slot) { active_charset = slot; }
  Charset active_charset_set() const { return charsets[active_charset]; }
  // The state of a new grid, the scrollback and frames kept (and the primary screen, when
  // the alternate one is active).
  void reset();
  // Modes, pen, region, charsets and the saved cursor as at the start; screen and cursor kept.
  void soft_reset();
  // Fills the screen with "E" and homes the cursor, the region reset.
  void fill_alignment_pattern();
  // Scrollback lines ending `offset` lines before the newest, oldest first, `cols` cells each.
  std::vector<Cell> scrollback_snapshot(size_t offset, size_t count) const;
  void capture_viewport_frame();

  const Cell& cell(uint16_t row, uint16_t col) const { return row_data(row)[col]; }
  // The `cols` cells of one screen row; rows are not contiguous with each other.
  const Cell* row_data(uint16_t row) const { return cells_.data() + physical_row(row) * cols; }
  Cell* row_data(uint16_t row) { return cells_.data() + physical_row(row) * cols; }
  // The whole screen, row-major from the top row.
  std::vector<Cell> screen() const;
  bool alt_screen_active() const { return alt_screen.has_value(); }
  // The characters of a `ch` with CLUSTER that a cell of this grid holds.
  std::u32string_view cluster_chars(uint32_t ch) const { return clusters_.chars(ch); }
  // The clusters that cells copied from this grid name, to read them apart from the grid.
  ClusterChars clusters_in(const Cell* cells, size_t n) const;
  ClusterChars clusters_in(const std::vector<Cell>& cells) const { return clusters_in(cells.data(), cells.size()); }
  // Clusters in the store, those no cell names any more but not yet reclaimed included.
  size_t clusters_stored() const { return clusters_.size(); }

  std::vector<uint8_t> dirty;  // one flag per row
  Scrollback scrollback;
  FrameHistory frames;
  std::array<uint32_t, 16> palette = PALETTE;
  std::optional<AltScreenSave> alt_screen;
  std::optional<ScreenSwitchCursor> screen_switch_cursor;
  std::optional<SavedCursor> saved_cursor;
  uint32_t default_fg = DEFAULT_FG;
  uint32_t default_bg = DEFAULT_BG;
  Pen pen;
  uint16_t frame_cols;
  uint16_t frame_rows;
  uint16_t cols;
  uint16_t rows;
  uint16_t cursor_col = 0;
  uint16_t cursor_row = 0;
  uint16_t scroll_top = 0;
  uint16_t scroll_bottom;
  bool cursor_visible = true;
  bool bracketed_paste = false;
  bool mouse_tracking = false;
  bool mouse_button_motion = false;
  bool mouse_sgr = false;
  bool app_cursor_keys = false;
  bool auto_wrap = true;     // mode ?7
  bool origin_mode = false;  // mode ?6
  bool insert_mode = false;  // mode 4
  std::vector<uint8_t> tab_stops;  // one flag per column
  std::array<Charset, 2> charsets{};
  uint8_t active_charset = 0;
  // The last printed character and its width, for repeating; 0 once anything else came.
  char32_t last_char = 0;
  uint8_t last_char_width = 1;

 private:
  // The screen's rows form a ring: a scroll of the whole screen moves where the top row
  // starts instead of moving every cell, which is most of the cost of printing.
  size_t physical_row(uint16_t row) const {
    const size_t r = size_t(row) + top_row_;
    return r < rows ? r : r - rows;
  }
  // Clears the screen to blank cells with the top row first in storage.
  void reset_screen();
  // Before cells [from, to) of a row are overwritten or erased: the half of a wide character
  // that lies outside the range becomes a blank, as a terminal shows it.
  void split_wide_pairs(uint16_t row, uint16_t from, uint16_t to);
  void push_scrollback(const Cell* line);
  // Rows top+count..bottom move up by count; the freed rows at the bottom become blank.
  void shift_rows_up(uint16_t top, uint16_t bottom, size_t count);
  void reset_tab_stops();
  void mark_all_dirty();
  void blank(uint16_t row, uint16_t from, uint16_t to);
  // After cells moved along a row: a half of a wide character left without its other half
  // becomes a blank.
  void repair_wide_pairs(uint16_t row);
  // The column the editing functions act on: pending wrap counts as the last column.
  uint16_t edit_column() const { return cursor_col < cols ? cursor_col : uint16_t(cols - 1); }
  uint16_t region_home_row() const { return origin_mode ? scroll_top : 0; }

  // The cell a ZWJ was just appended to, while nothing else was printed, the cursor has not
  // moved and the cell is unchanged: a wide code point printed now joins it.
  struct OpenJoiner {
    uint32_t ch = 0;  // the cell's ch with the ZWJ
    uint16_t row = 0;
    uint16_t col = 0;
    uint16_t end_col = 0;  // the cursor column then
    bool open = false;
  };
  bool follows_open_joiner() const;
  // With auto-wrap off the cursor stays on the last column after a character is written
  // there. While nothing else was printed, the cursor has not moved and the cell is
  // unchanged, a zero-width code point joins that character, as it would in pending wrap,
  // and not the one before the cursor.
  struct HeldLastColumn {
    uint32_t ch = 0;  // the written cell's ch, kept as code points join it
    uint16_t row = 0;
    uint16_t col = 0;  // the last column, or the one before for a wide character
    bool held = false;
  };
  bool holds_last_column() const;
  // Appends c to the cell's code points, false when the cell takes no more; the cell keeps
  // its width.
  bool extend_cluster(uint16_t row, uint16_t col, char32_t c);
  // The `ch` naming these characters in this grid's store, added when new (reclaiming the
  // clusters no cell names first, when that is due); 0 when no number is left.
  uint32_t intern_cluster(std::u32string_view chars);
  void reclaim_clusters();

  std::vector<Cell> cells_;
  OpenJoiner joiner_;
  HeldLastColumn held_;
  ClusterStore clusters_;
  // Reclaiming looks at every cell the grid holds, so it waits until at least this many
  // clusters (or as many as are alive, up to the budget) were added since the last time.
  static constexpr size_t cluster_reclaim_floor = 1024;
  // The store's size at which the next cluster added reclaims first.
  size_t next_reclaim_ = cluster_reclaim_floor;
  uint16_t top_row_ = 0;  // where the top screen row starts in cells_
};

// append_cell_text for a cell the grid holds.
void append_cell_text(std::string& out, const Cell& cell, const Grid& grid);

}  // namespace vimo::core::grid
