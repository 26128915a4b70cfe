#pragma once
// The full-screen terminal: two cell buffers, each frame compared with the last and only the
// changed cells written to the back end, runs of cells and style changes coalesced.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vimo/tui/toolkit/buffer.hpp"

namespace vimo::cli::tui::toolkit {

struct Size {
  uint16_t width = 0;
  uint16_t height = 0;
  bool operator==(const Size&) const = default;
};

// Where frames go. Errors are thrown as vimo::Error.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Size size() = 0;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
  // True while bytes of the last frame are still waiting for the terminal to take them (one
  // that stopped reading): no later frame is drawn until they are written.
  virtual bool behind() const { return false; }
};

// A back end in memory: a size set by the test, and every byte written, kept for inspection.
class TestBackend : public Backend {
 public:
  TestBackend(uint16_t width, uint16_t height) : size_{width, height} {}
  Size size() override { return size_; }
  void write(std::string_view bytes) override { pending_.append(bytes); }
  void flush() override {
    written_ += pending_;
    pending_.clear();
    ++flushes_;
  }

  void resize(uint16_t width, uint16_t height) { size_ = {width, height}; }
  const std::string& written() const { return written_; }
  // The bytes written since the last call.
  std::string take() { return std::exchange(written_, std::string()); }
  size_t flushes() const { return flushes_; }

 private:
  Size size_;
  std::string pending_;
  std::string written_;
  size_t flushes_ = 0;
};

// One cell that differs from the previous frame.
struct CellUpdate {
  uint16_t x;
  uint16_t y;
  const Cell* cell;
};

// The cells of `next` that differ from `prev` (same area), left to right, top to bottom.
// The second half of a wide character is never listed; a cell that a changed wide character
// used to cover is.
std::vector<CellUpdate> diff(const Buffer& prev, const Buffer& next);
// The bytes that draw `updates`: a cursor move only where a run breaks, an SGR sequence only
// where the style changes, and a final reset when the style is not the default.
std::string encode(const std::vector<CellUpdate>& updates);

// What a draw callback draws into: the whole screen.
class Frame {
 public:
  explicit Frame(Buffer& buf) : buf_(buf) {}
  Rect area() const { return buf_.area(); }
  Buffer& buffer() { return buf_; }

 private:
  Buffer& buf_;
};

class Terminal {
 public:
  // Reads the size once; both buffers start blank at that size.
  explicit Terminal(Backend& backend);

  // Draws one frame: checks the size (a change resizes both buffers and clears the screen),
  // lets `draw` fill a blank buffer, writes the changed cells, hides the cursor (once), flushes
  // when anything was written. Returns the number of bytes written. While the back end is
  // behind, it only flushes what waits and draws nothing (returning 0).
  size_t draw(const std::function<void(Frame&)>& draw);

  // True when every byte of the frames drawn has been written: the terminal shows the last one.
  bool caught_up() const { return !backend_.behind(); }
  // The screen as last drawn.
  const Buffer& screen() const { return buffers_[current_ ^ 1]; }
  Size size() const { return size_; }

 private:
  Backend& backend_;
  Size size_;
  Buffer buffers_[2];
  int current_ = 0;
  bool cursor_hidden_ = false;
  std::string out_;
};

}  // namespace vimo::cli::tui::toolkit
