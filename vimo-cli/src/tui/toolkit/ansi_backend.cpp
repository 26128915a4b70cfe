#include <errno.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <exception>

#include "vimo/error.hpp"
#include "vimo/tui/toolkit/ansi.hpp"

namespace vimo::toolkit {

Size terminal_size(int fd) {
  winsize ws{};
  while (::ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    if (errno != EINTR) throw Error::os(errno);
  }
  return Size{ws.ws_col, ws.ws_row};
}

RawMode::RawMode(int fd) : fd_(fd) {
  if (::tcgetattr(fd, &saved_) != 0) throw Error::os(errno);
  termios raw = saved_;
  ::cfmakeraw(&raw);
  while (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    if (errno != EINTR) throw Error::os(errno);
  }
  active_ = true;
}

RawMode::~RawMode() {
  if (!active_) return;
  try {
    restore();
  } catch (...) {
    // Nothing more can be done for the terminal on this path.
  }
}

void RawMode::restore() {
  if (!active_) return;
  active_ = false;
  while (::tcsetattr(fd_, TCSANOW, &saved_) != 0) {
    if (errno != EINTR) throw Error::os(errno);
  }
}

FullScreen::FullScreen(int in_fd, int out_fd) : raw_(in_fd), out_fd_(out_fd) {
  // Should this write fail, raw_'s destructor restores the attributes.
  write_all(out_fd_, kEnterAlternateScreen);
  active_ = true;
}

FullScreen::~FullScreen() {
  if (!active_) return;
  try {
    restore();
  } catch (...) {
    // Every step was attempted; nothing more can be done here.
  }
}

void FullScreen::restore() {
  if (!active_) return;
  active_ = false;
  std::exception_ptr first;
  auto attempt = [&](auto&& step) {
    try {
      step();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  };
  attempt([&] { raw_.restore(); });
  attempt([&] { write_all(out_fd_, kLeaveAlternateScreen); });
  attempt([&] { write_all(out_fd_, kShowCursor); });
  if (first) std::rethrow_exception(first);
}

void AnsiBackend::flush() {
  std::string bytes;
  bytes.swap(pending_);
  write_all(fd_, bytes);
}

}  // namespace vimo::toolkit
