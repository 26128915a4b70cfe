#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "vimo/deadline.hpp"
#include "vimo/error.hpp"
#include "vimo/tui/toolkit/keys.hpp"

namespace vimo::cli::tui::toolkit {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

InputReader::Filled InputReader::fill(milliseconds timeout, int wake_fd) {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  // A time-out of zero still looks at what is already there.
  const int r = ::poll(p, wake_fd >= 0 ? 2 : 1, Deadline{Clock::now() + timeout}.poll_timeout());
  if (r < 0) {
    // A caught signal (a stop) is for the caller to look at.
    if (errno == EINTR) return Filled::Woken;
    throw Error::os(errno);
  }
  if (r == 0) return Filled::TimedOut;
  if (p[0].revents == 0) return Filled::Woken;
  char bytes[16384];
  const ssize_t n = ::read(fd_, bytes, sizeof bytes);
  if (n < 0) {
    if (errno == EINTR) return Filled::Woken;
    if (errno == EAGAIN) return Filled::TimedOut;
    throw Error::os(errno);
  }
  if (n == 0) throw Error("terminal input closed");
  paste_quiet_ = {};
  decoder_.feed(std::string_view(bytes, size_t(n)));
  if (!decoder_.holds_ctrl_c()) ctrl_c_read_.reset();
  else if (!ctrl_c_read_) ctrl_c_read_ = Clock::now();
  return Filled::Read;
}

bool InputReader::poll(milliseconds timeout, int wake_fd) {
  if (ready_) return true;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto e = decoder_.next()) {
      ready_ = e;
      return true;
    }
    if (decoder_.incomplete()) {
      // A lone ESC, or a sequence cut across reads: give the rest a moment to arrive.
      if (fill(escape_wait_, -1) != Filled::Read) decoder_.flush();
      continue;
    }
    // A time-out of zero still takes what is already there.
    const auto left = std::max(std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), milliseconds(0));
    if (!decoder_.in_paste()) {
      if (fill(left, wake_fd) != Filled::Read) return false;
      continue;
    }
    if (ctrl_c_read_ && Clock::now() >= *ctrl_c_read_ + ctrl_c_wait_) {
      // The paste still has not ended: its Ctrl+C is a key now, whatever came after it.
      end_paste();
      continue;
    }
    const auto pause_left = std::chrono::ceil<milliseconds>(paste_pause_ - paste_quiet_);
    auto wait = std::min(left, pause_left);
    if (ctrl_c_read_) wait = std::min(wait, std::chrono::ceil<milliseconds>(*ctrl_c_read_ + ctrl_c_wait_ - Clock::now()));
    const auto waited_from = Clock::now();
    const Filled filled = fill(wait, wake_fd);
    if (filled == Filled::Read) continue;
    paste_quiet_ += Clock::now() - waited_from;
    if (paste_quiet_ >= paste_pause_) {
      // Nothing came for the whole pause, nor comes now: the paste is over.
      if (fill(milliseconds(0), -1) != Filled::Read) end_paste();
      continue;
    }
    if (filled == Filled::Woken || Clock::now() >= deadline) return false;
  }
}

void InputReader::end_paste() {
  decoder_.end_paste();
  paste_quiet_ = {};
  ctrl_c_read_.reset();
}

KeyEvent InputReader::read() {
  while (!poll(milliseconds(1000))) {
  }
  KeyEvent e = *ready_;
  ready_.reset();
  return e;
}

}  // namespace vimo::cli::tui::toolkit
