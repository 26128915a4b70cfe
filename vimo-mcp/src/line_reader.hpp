#pragma once
// Newline-delimited input: lines end at a line feed (removed, with one carriage return just
// before it); a last line without a line feed still counts when it is not empty. A line is
// held only up to the daemon's own frame bound: a longer one is passed over unread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/runtime/protocol.hpp"

namespace vimo::mcp {

// The longest line taken, its carriage return and line feed not counted.
inline constexpr size_t kMaxLine = runtime::protocol::kMaxFrameLen;

struct InputLine {
  std::string_view text;  // empty for a line passed over
  bool over_long = false;
};

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, valid until the next call; nullopt at the end of input. Throws
  // vimo::Error with the system's error text when reading fails, and "stream did not contain
  // valid UTF-8" for a line that is not valid UTF-8. A line longer than kMaxLine comes back
  // as over_long, without its text, which is neither kept nor checked.
  std::optional<InputLine> next();

 private:
  // Appends what one read returns; false at the end of input.
  bool fill();
  // Drops what is held of the current line and reads on, dropping, past its line feed.
  void pass_over_line();

  int fd_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the next line
  size_t scanned_ = 0;  // bytes from start_ already searched for a line feed
  bool eof_ = false;
};

}  // namespace vimo::mcp
