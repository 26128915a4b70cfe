#include "tools/backward_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vimo/error.hpp"

namespace vimo::mcp::tools {

namespace {

constexpr size_t kSkipBlock = size_t{1} << 20;

// Reads `n` bytes at `offset`; fewer when the file has shrunk.
size_t read_at(int fd, char* out, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error::os(errno);
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

}  // namespace

BackwardLines::BackwardLines(int fd, uint64_t size, size_t block, size_t max_piece)
    : fd_(fd), start_(size), block_(std::max<size_t>(block, 1)), max_piece_(max_piece) {}

void BackwardLines::read_before(size_t want) {
  const size_t n = size_t(std::min<uint64_t>(want, start_));
  std::string joined(n + end_, '\0');
  peak_held_ = std::max(peak_held_, joined.capacity() + buf_.capacity());
  if (read_at(fd_, joined.data(), n, start_ - n) < n) {
    // The file shrank under us: the visit ends with what was read before.
    start_ = 0;
    unsearched_ = 0;
    return;
  }
  std::memcpy(joined.data() + n, buf_.data(), end_);
  buf_ = std::move(joined);
  start_ -= n;
  unsearched_ = n;
  end_ = buf_.size();
}

void BackwardLines::pass_over_long_piece() {
  std::string().swap(buf_);
  end_ = unsearched_ = 0;
  // Larger steps than the visit's: nothing of this piece is kept.
  const size_t step = std::max(block_, kSkipBlock);
  std::string block(step, '\0');
  peak_held_ = std::max(peak_held_, block.capacity());
  while (start_ > 0) {
    const size_t n = size_t(std::min<uint64_t>(step, start_));
    if (read_at(fd_, block.data(), n, start_ - n) < n) break;
    start_ -= n;
    if (const void* lf = ::memrchr(block.data(), '\n', n)) {
      // The visit goes on before that line feed, which ended the piece before the long one.
      start_ += uint64_t(static_cast<const char*>(lf) - block.data());
      return;
    }
  }
  done_ = true;
}

std::optional<std::string_view> BackwardLines::next() {
  for (;;) {
    if (done_) return std::nullopt;
    if (const void* lf = ::memrchr(buf_.data(), '\n', unsearched_)) {
      const size_t at = size_t(static_cast<const char*>(lf) - buf_.data());
      const size_t length = end_ - at - 1;
      end_ = at;
      unsearched_ = at;
      if (length > max_piece_) continue;
      return std::string_view(buf_.data() + at + 1, length);
    }
    if (end_ > max_piece_) {
      pass_over_long_piece();
      continue;
    }
    if (start_ == 0) {
      done_ = true;
      return std::string_view(buf_.data(), end_);
    }
    // A line longer than a block doubles what is read, so it costs no more than twice its
    // size, and never more than one byte past the longest piece kept.
    read_before(std::min(std::max(block_, end_), max_piece_ + 1 - end_));
  }
}

}  // namespace vimo::mcp::tools
