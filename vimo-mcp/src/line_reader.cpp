#include "line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vimo/error.hpp"

namespace vimo::mcp {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Longer than kMaxLine once a carriage return before the line feed is not counted.
bool over_long(std::string_view line) {
  return line.size() > kMaxLine && !(line.size() == kMaxLine + 1 && line.back() == '\r');
}

}  // namespace

bool LineReader::fill() {
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + old, kReadChunk);
    if (n >= 0) {
      buf_.resize(old + static_cast<size_t>(n));
      return n > 0;
    }
    if (errno != EINTR) {
      const int err = errno;
      buf_.resize(old);
      throw Error::os(err);
    }
  }
}

void LineReader::keep_tail(std::string_view more) {
  if (more.size() >= kLongLineEnd) {
    tail_.assign(more.substr(more.size() - kLongLineEnd));
    return;
  }
  tail_ += more;
  if (tail_.size() > kLongLineEnd) tail_.erase(0, tail_.size() - kLongLineEnd);
}

InputLine LineReader::long_line(std::string_view line, bool ended) {
  head_.assign(line.substr(0, kLongLineEnd));
  tail_.clear();
  keep_tail(line);
  in_long_line_ = !ended;
  return InputLine{head_, true};
}

std::string_view LineReader::rest_of_long_line() {
  if (in_long_line_) {
    in_long_line_ = false;
    // Its storage goes too: the long line is not the measure of the lines after it.
    std::string().swap(buf_);
    start_ = scanned_ = 0;
    bool ended = false;
    while (!ended && fill()) {
      const void* lf = std::memchr(buf_.data(), '\n', buf_.size());
      const size_t len = lf ? size_t(static_cast<const char*>(lf) - buf_.data()) : buf_.size();
      keep_tail(std::string_view(buf_.data(), len));
      ended = lf != nullptr;
      buf_.erase(0, ended ? len + 1 : len);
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
    if (const void* lf = std::memchr(base + scanned_, '\n', avail - scanned_)) {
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
      std::string().swap(buf_);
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
      return InputLine{rest};
    }
  }
}

}  // namespace vimo::mcp
