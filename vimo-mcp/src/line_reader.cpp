#include "line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vimo/error.hpp"
#include "vimo/text.hpp"

namespace vimo::mcp {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

std::string_view checked(std::string_view line) {
  if (!text::is_valid_utf8(line)) throw Error("stream did not contain valid UTF-8");
  return line;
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

void LineReader::pass_over_line() {
  // Its storage goes too: the long line is not the measure of the lines after it.
  std::string().swap(buf_);
  start_ = scanned_ = 0;
  while (fill()) {
    if (const void* lf = std::memchr(buf_.data(), '\n', buf_.size())) {
      buf_.erase(0, size_t(static_cast<const char*>(lf) - buf_.data()) + 1);
      return;
    }
    buf_.clear();
  }
  eof_ = true;
}

namespace {

// Longer than kMaxLine once a carriage return before the line feed is not counted.
bool over_long(std::string_view line) {
  return line.size() > kMaxLine && !(line.size() == kMaxLine + 1 && line.back() == '\r');
}

}  // namespace

std::optional<InputLine> LineReader::next() {
  for (;;) {
    const char* base = buf_.data() + start_;
    const size_t avail = buf_.size() - start_;
    if (const void* lf = std::memchr(base + scanned_, '\n', avail - scanned_)) {
      size_t len = static_cast<size_t>(static_cast<const char*>(lf) - base);
      const std::string_view raw(base, len + 1);
      start_ += len + 1;
      scanned_ = 0;
      if (over_long(raw.substr(0, len))) return InputLine{{}, true};
      checked(raw);
      if (len > 0 && base[len - 1] == '\r') --len;
      return InputLine{std::string_view(base, len)};
    }
    scanned_ = avail;
    // Past the bound with no line feed yet: nothing of this line is kept.
    if (avail > kMaxLine + 1) {
      pass_over_line();
      return InputLine{{}, true};
    }
    if (eof_ || !fill()) {
      eof_ = true;
      if (buf_.size() == start_) return std::nullopt;
      const std::string_view rest(buf_.data() + start_, buf_.size() - start_);
      start_ = buf_.size();
      scanned_ = 0;
      if (over_long(rest)) return InputLine{{}, true};
      return InputLine{checked(rest)};
    }
  }
}

}  // namespace vimo::mcp
