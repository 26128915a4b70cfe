#pragma once
// The lines of a file from the last to the first, read in blocks from the end: a reader that
// wants only the newest few lines of a long log pays for those, not for the log.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/io.hpp"

namespace vimo::mcp::tools {

class BackwardLines {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  // Reads the first `size` bytes of the open file `fd` (not owned); what is appended later is
  // not seen. A piece longer than `max_piece` bytes is passed over without being held.
  BackwardLines(int fd, uint64_t size, size_t block = kBlock, size_t max_piece = io::kMaxFileSize);

  // The pieces of the text split at every line feed, the last first: a text ending in a line
  // feed gives an empty piece first, and the empty text one empty piece. Each is valid until
  // the next call; nullopt after the first piece. Throws vimo::Error with the system's
  // message when a read fails.
  std::optional<std::string_view> next();

  // The most bytes held at once so far: a piece within the bound costs about twice its size
  // (the text and its copy grown by one read), one past it a couple of blocks, however long.
  size_t peak_held() const { return peak_held_; }

 private:
  // Puts up to `want` bytes from before the file offset start_ in front of the unvisited text.
  void read_before(size_t want);
  // The file offset where the piece that ends at start_ begins: just after the line feed
  // before it, or 0. Reads backwards a block at a time and keeps nothing; none when the file
  // shrank under us.
  std::optional<uint64_t> piece_begin();

  int fd_;
  uint64_t start_;  // file offset of buf_[0]
  size_t block_;
  size_t max_piece_;
  std::string buf_;
  size_t end_ = 0;         // buf_[0, end_) is not visited yet
  size_t unsearched_ = 0;  // buf_[unsearched_, end_) holds no line feed
  bool done_ = false;
  size_t peak_held_ = 0;
};

}  // namespace vimo::mcp::tools
