#pragma once
// Newline-delimited input: lines end at a line feed (removed, with one carriage return just
// before it); a last line without a line feed still counts when it is not empty. A line is
// held only up to the daemon's own frame bound: of a longer one only its first and last KiB
// are kept, with the shape of the whole, so that the request's id can still be answered.
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "request_id.hpp"
#include "vimo/runtime/protocol.hpp"

namespace vimo::mcp {

// The longest line taken, its carriage return and line feed not counted.
inline constexpr size_t kMaxLine = runtime::protocol::kMaxFrameLen;
// How much of each end of an over-long line is kept.
inline constexpr size_t kLongLineEnd = 1024;

struct InputLine {
  // The line, as read (its bytes are not checked); for an over-long line, its first
  // kLongLineEnd bytes.
  std::string_view text;
  bool over_long = false;
};

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, valid until the next call; nullopt at the end of input. Throws
  // vimo::Error with the system's error text when reading fails. A line longer than kMaxLine
  // comes back as over_long as soon as the bound is passed, before the rest of it is read.
  std::optional<InputLine> next();

  // After an over-long line: reads on to its end, dropping what comes as it comes, and
  // returns its last kLongLineEnd bytes (line feed not included). Valid until the next call.
  std::string_view rest_of_long_line();
  // The shape of the last over-long line as far as it has been read: the whole of it after
  // rest_of_long_line().
  const LineShape& long_line_shape() const { return long_shape_; }

 private:
  // Appends what one read returns; false at the end of input.
  bool fill();
  // Keeps the ends of an over-long line held whole in `line`.
  InputLine long_line(std::string_view line, bool ended);
  void keep_tail(std::string_view more);

  // Bytes read and not yet taken. Grown with realloc, which moves a large block by remapping
  // it: a line near the bound costs one pass over its bytes, not a copy per doubling.
  class Bytes {
   public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    ~Bytes() { std::free(data_); }
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Room for `n` more bytes after the held ones; `added` of them count once written.
    char* room(size_t n);
    void added(size_t n) { size_ += n; }
    void erase_front(size_t n);
    // Drops the bytes and their storage.
    void release();

   private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
  };

  int fd_;
  Bytes buf_;
  size_t start_ = 0;    // first byte of the next line
  size_t scanned_ = 0;  // bytes from start_ already searched for a line feed
  bool eof_ = false;
  bool in_long_line_ = false;  // the rest of an over-long line is still to be dropped
  std::string head_, tail_;    // the ends of the last over-long line
  LineShape long_shape_;       // and its shape
};

}  // namespace vimo::mcp
