#pragma once
// Newline-delimited input: lines end at a line feed (removed, with one carriage return just
// before it); a last line without a line feed still counts when it is not empty.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vimo::mcp {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, valid until the next call; nullopt at the end of input. Throws
  // vimo::Error with the system's error text when reading fails, and "stream did not contain
  // valid UTF-8" for a line that is not valid UTF-8.
  std::optional<std::string_view> next();

 private:
  // Appends what one read returns; false at the end of input.
  bool fill();

  int fd_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the next line
  size_t scanned_ = 0;  // bytes from start_ already searched for a line feed
  bool eof_ = false;
};

}  // namespace vimo::mcp
