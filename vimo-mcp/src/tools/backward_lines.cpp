#include "tools/backward_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vimo/error.hpp"

namespace vimo::mcp::tools {

namespace {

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

std::optional<uint64_t> BackwardLines::piece_begin() {
  std::string block(block_, '\0');
  peak_held_ = std::max(peak_held_, buf_.capacity() + block.capacity());
  for (uint64_t at = start_; at > 0;) {
    const size_t n = size_t(std::min<uint64_t>(block_, at));
    if (read_at(fd_, block.data(), n, at - n) < n) return std::nullopt;
    at -= n;
    if (const void* lf = ::memrchr(block.data(), '\n', n))
      return at + uint64_t(static_cast<const char*>(lf) - block.data()) + 1;
  }
  return 0;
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
    if (start_ == 0) {
      done_ = true;
      if (end_ > max_piece_) return std::nullopt;
      return std::string_view(buf_.data(), end_);
    }
    if (end_ < block_ && end_ <= max_piece_) {
      read_before(std::min(block_, max_piece_ + 1 - end_));
      continue;
    }
    // The piece outgrew a block: where it begins is found first, without holding what lies
    // between, so a piece past the bound costs a block however long it is.
    const std::optional<uint64_t> begin = piece_begin();
    if (!begin) {
      done_ = true;  // the file shrank under us
      continue;
    }
    const uint64_t rest = start_ - *begin;
    if (end_ + rest <= max_piece_) {
      // The rest of the piece, and the line feed before it when there is one.
      read_before(size_t(rest) + (*begin > 0 ? 1 : 0));
      continue;
    }
    std::string().swap(buf_);
    end_ = unsearched_ = 0;
    // The visit goes on before the line feed that ended the piece before the long one.
    done_ = *begin == 0;
    if (!done_) start_ = *begin - 1;
  }
}

}  // namespace vimo::mcp::tools
