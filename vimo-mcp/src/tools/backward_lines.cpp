#include "tools/backward_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vimo/error.hpp"

namespace vimo::mcp::tools {

BackwardLines::BackwardLines(int fd, uint64_t size, size_t block)
    : fd_(fd), start_(size), block_(std::max<size_t>(block, 1)) {}

void BackwardLines::read_before(size_t want) {
  const size_t n = size_t(std::min<uint64_t>(want, start_));
  std::string joined(n + end_, '\0');
  for (size_t got = 0; got < n;) {
    const ssize_t r = ::pread(fd_, joined.data() + got, n - got, off_t(start_ - n + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw Error::os(errno);
    if (r == 0) {
      // The file shrank under us: the visit ends with what was read before.
      start_ = 0;
      unsearched_ = 0;
      return;
    }
    got += size_t(r);
  }
  std::memcpy(joined.data() + n, buf_.data(), end_);
  buf_ = std::move(joined);
  start_ -= n;
  unsearched_ = n;
  end_ = buf_.size();
}

std::optional<std::string_view> BackwardLines::next() {
  if (done_) return std::nullopt;
  for (;;) {
    if (const void* lf = ::memrchr(buf_.data(), '\n', unsearched_)) {
      const size_t at = size_t(static_cast<const char*>(lf) - buf_.data());
      const std::string_view piece(buf_.data() + at + 1, end_ - at - 1);
      end_ = at;
      unsearched_ = at;
      return piece;
    }
    if (start_ == 0) {
      done_ = true;
      return std::string_view(buf_.data(), end_);
    }
    // A line longer than a block doubles what is read, so it costs no more than twice its size.
    read_before(std::max(block_, end_));
  }
}

}  // namespace vimo::mcp::tools
