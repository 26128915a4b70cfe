/*
 * Splits what is read from a descriptor into lines without holding an unbounded one. next()
 * searches the buffer for a line feed and calls fill() for more bytes until it has a line, the
 * bound is passed or input ends. An over-long line goes through long_line() and keep_tail(), which
 * save its two ends and its shape; rest_of_long_line() then drops what remains. The next call to
 * next() does that itself if the caller did not.
 */
#include "line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "vimo/error.hpp"

namespace vimo::mcp {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Longer than kMaxLine once a carriage return before the line feed is not counted.
bool over_long(std::string_view line) {
  return line.size() > kMaxLine && !(line.size() == kMaxLine + 1 && line.back() == '\r');
}

}  // namespace

char* LineReader::Bytes::room(size_t n) {
  if (capacity_ - size_ < n) {
    // Growth may move the block, so pointers into the old one are invalid afterwards. If realloc
    // fails, data_ still owns the old block and the destructor frees it.
    const size_t capacity = std::max(capacity_ * 2, size_ + n);
    char* grown = static_cast<char*>(std::realloc(data_, capacity));
    if (!grown) throw std::bad_alloc();
    data_ = grown;
    capacity_ = capacity;
  }
  return data_ + size_;
}

void LineReader::Bytes::erase_front(size_t n) {
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

void LineReader::Bytes::release() {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool LineReader::fill() {
  // Moves the untaken bytes to the front, which ends the life of views handed out earlier.
  // scanned_ counts from start_, so it stays correct.
  if (start_ > 0) {
    buf_.erase_front(start_);
    start_ = 0;
  }
  char* room = buf_.room(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd_, room, kReadChunk);
    if (n >= 0) {
      buf_.added(static_cast<size_t>(n));
      return n > 0;
    }
    // A read interrupted by a signal is simply tried again.
    if (errno != EINTR) throw Error::os(errno);
  }
}

void LineReader::keep_tail(std::string_view more) {
  // The shape needs every byte, so it is fed before anything is cut away.
  long_shape_.feed(more);
  if (more.size() >= kLongLineEnd) {
    tail_.assign(more.substr(more.size() - kLongLineEnd));
    return;
  }
  tail_ += more;
  // For example, 1000 bytes held plus 100 new ones make 1100, so the oldest 76 go and 1024 stay.
  if (tail_.size() > kLongLineEnd) tail_.erase(0, tail_.size() - kLongLineEnd);
}

InputLine LineReader::long_line(std::string_view line, bool ended) {
  head_.assign(line.substr(0, kLongLineEnd));
  tail_.clear();
  long_shape_ = LineShape();
  keep_tail(line);
  in_long_line_ = !ended;
  return InputLine{head_, true};
}

std::string_view LineReader::rest_of_long_line() {
  if (in_long_line_) {
    in_long_line_ = false;
    // Its storage goes too: the long line is not the measure of the lines after it.
    buf_.release();
    start_ = scanned_ = 0;
    bool ended = false;
    while (!ended && fill()) {
      const void* lf = std::memchr(buf_.data(), '\n', buf_.size());
      const size_t len = lf ? size_t(static_cast<const char*>(lf) - buf_.data()) : buf_.size();
      keep_tail(std::string_view(buf_.data(), len));
      ended = lf != nullptr;
      // Bytes after the line feed stay in the buffer as the start of the next line.
      buf_.erase_front(ended ? len + 1 : len);
    }
    if (!ended) eof_ = true;
  }
  if (!tail_.empty() && tail_.back() == '\r') tail_.pop_back();
  return tail_;
}

std::optional<InputLine> LineReader::next() {
  if (in_long_line_) rest_of_long_line();
  for (;;) {
    const char* base = buf_.data() + start_;
    const size_t avail = buf_.size() - start_;
    // Searches only the bytes added since the last pass, so a line arriving in many reads is not
    // rescanned from its start.
    const void* lf = avail > scanned_ ? std::memchr(base + scanned_, '\n', avail - scanned_) : nullptr;
    if (lf) {
      size_t len = static_cast<size_t>(static_cast<const char*>(lf) - base);
      start_ += len + 1;
      scanned_ = 0;
      if (over_long(std::string_view(base, len))) return long_line(std::string_view(base, len), true);
      if (len > 0 && base[len - 1] == '\r') --len;
      return InputLine{std::string_view(base, len)};
    }
    scanned_ = avail;
    // Past the bound with no line feed yet: refused now, the rest dropped as it comes.
    if (avail > kMaxLine + 1) {
      const InputLine line = long_line(std::string_view(base, avail), false);
      // Safe to drop now, because the returned text points into head_, not into the buffer.
      buf_.release();
      start_ = scanned_ = 0;
      return line;
    }
    if (eof_ || !fill()) {
      eof_ = true;
      if (buf_.size() == start_) return std::nullopt;
      const std::string_view rest(buf_.data() + start_, buf_.size() - start_);
      start_ = buf_.size();
      scanned_ = 0;
      if (over_long(rest)) return long_line(rest, true);
      // Without a line feed, a trailing carriage return stays part of the text.
      return InputLine{rest};
    }
  }
}

}  // namespace vimo::mcp
