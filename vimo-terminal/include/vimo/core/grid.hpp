#pragma once
// The headless screen model of one terminal session: cells, cursor, pen, scroll region,
// alternate screen, modes, scrollback and a history of captured screen images.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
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

inline constexpr std::array<uint32_t, 16> PALETTE = {
    0x000000FF, 0xCC241DFF, 0x98971AFF, 0xD79921FF, 0x458588FF, 0xB16286FF, 0x689D6AFF, 0xEBDBB2FF,
    0x928374FF, 0xFB4934FF, 0xB8BB26FF, 0xFABD2FFF, 0x83A598FF, 0xD3869BFF, 0x8EC07CFF, 0xFBF1C7FF,
};

// Display width of one character: 0, 1 or 2. Everything below U+00A0 counts 1.
int char_width(char32_t c);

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

struct AltScreenSave {
  std::vector<Cell> cells;
  Pen pen;
  uint16_t cursor_col = 0;
  uint16_t cursor_row = 0;
  bool cursor_visible = true;
};

struct SavedCursor {
  uint32_t attrs = 0;
  uint32_t fg = DEFAULT_FG;
  uint16_t cursor_col = 0;
  uint16_t cursor_row = 0;
  uint32_t bg = DEFAULT_BG;
};

class Grid {
 public:
  static constexpr size_t scrollback_limit = 5000;
  static constexpr size_t frame_limit = 400;

  Grid(uint16_t cols, uint16_t rows);

  // Prints one character at the cursor with the pen; zero-width characters are lost.
  void put_char(char32_t c);
  // put_char for a character whose width the caller already knows (1 or 2).
  void put_char_with_width(char32_t c, int width);
  // A run of printable ASCII (0x20-0x7F), each of width 1.
  void put_ascii(const unsigned char* bytes, size_t n);
  // Attaches a zero-width character to the character before the cursor.
  void compose_combining(char32_t mark);
  void scroll_up(uint16_t n);
  void line_feed();
  void enter_alt_screen();
  void leave_alt_screen();
  void save_cursor();
  void restore_cursor();
  void erase_display();
  void erase_line_right();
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

  std::vector<uint8_t> dirty;  // one flag per row
  Scrollback scrollback;
  FrameHistory frames;
  std::array<uint32_t, 16> palette = PALETTE;
  std::optional<AltScreenSave> alt_screen;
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
  bool origin_mode = false;  // mode ?6: rows count from the scroll region's top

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
  void mark_all_dirty();

  std::vector<Cell> cells_;
  uint16_t top_row_ = 0;  // where the top screen row starts in cells_
};

}  // namespace vimo::core::grid
