#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <iterator>

#include "vimo/error.hpp"
#include "vimo/tui/toolkit/ansi.hpp"

namespace vimo::cli::tui::toolkit {

Size terminal_size(int fd) {
  winsize ws{};
  while (::ioctl(fd, TIOCGWINSZ, &ws) != 0) {
    if (errno != EINTR) throw Error::os(errno);
  }
  return Size{ws.ws_col, ws.ws_row};
}

namespace {

// False once another process group holds the terminal (the shell, when the launcher that held
// it was killed): that group has set the modes it wants, and ours would undo them.
bool holds_terminal(int fd) noexcept {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground < 0 || foreground == ::getpgrp();
}

bool same_size(const winsize& a, const winsize& b) { return a.ws_col == b.ws_col && a.ws_row == b.ws_row; }

// A group that took the terminal while the alternate screen was still on (the shell, at once
// when the launcher was killed) may have drawn its prompt there, lost once the screen is left.
// Shells draw their line again when the window changes size: the window is nudged. Never from a
// signal handler: the nudge waits.
void redraw_foreground(int fd) {
  const pid_t foreground = ::tcgetpgrp(fd);
  if (foreground <= 0 || foreground == ::getpgrp()) return;
  nudge_window(fd, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
}

}  // namespace

void nudge_window(int fd, const std::function<void()>& between) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return;
  winsize narrower = size;
  --narrower.ws_col;
  if (::ioctl(fd, TIOCSWINSZ, &narrower) != 0) return;
  between();
  // A resize meanwhile is the window's own size now: the one read before is older than it.
  winsize now{};
  if (::ioctl(fd, TIOCGWINSZ, &now) != 0 || !same_size(now, narrower)) return;
  ::ioctl(fd, TIOCSWINSZ, &size);
}

namespace {

}  // namespace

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
  if (!holds_terminal(fd_)) return;
  while (::tcsetattr(fd_, TCSANOW, &saved_) != 0) {
    if (errno != EINTR) throw Error::os(errno);
  }
}

namespace {

// The signals whose default action ends the process and that no other part of the console
// handles: each restores the terminal first. The console's stop signals (SIGTERM, SIGHUP, SIGINT,
// SIGQUIT) end it through its loop, SIGALRM is the alarm of its overdue stop, SIGPIPE and SIGXFSZ
// are ignored, and the real-time signals from SIGRTMIN on are added when the handlers are armed.
constexpr int kEndingSignals[] = {SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,    SIGILL,  SIGTRAP,   SIGSYS, SIGUSR1,
                                  SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGSTKFLT, SIGPWR, SIGIO};

template <typename F>
void for_each_ending_signal(F&& f) {
  for (const int sig : kEndingSignals) f(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

// What a signal handler needs to give the terminal back: set before the handlers are armed.
struct SignalRestore {
  volatile sig_atomic_t armed = 0;
  int in_fd = -1;
  int out_fd = -1;
  int out_flags = -1;  // the output's file status flags before the console ran
  termios saved{};
  struct sigaction previous[NSIG]{};
};
SignalRestore g_restore;

// The bytes of `bytes` not written: never blocking, so a terminal that takes nothing does not
// hold a dying process. The flags go back as they were before the console ran, also when the
// handler came during a write.
std::string_view write_from_handler(int fd, int flags, std::string_view bytes) noexcept {
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return bytes;
  for (int tries = 0; !bytes.empty() && tries < 8; ++tries) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) bytes.remove_prefix(size_t(n));
    else if (n < 0 && errno != EINTR) break;
  }
  ::fcntl(fd, F_SETFL, flags);
  return bytes;
}

// A terminal that has stopped reading would get the modes back only after all it holds, maybe
// never: what it holds is dropped (the frames of a console that ends), so they are the next bytes
// it reads. Only while this process group holds it: another group's output is its own.
bool drop_held_output(int fd) noexcept { return holds_terminal(fd) && ::tcflush(fd, TCOFLUSH) == 0; }

// SA_RESETHAND has put back the default action: raised again it ends the process once the
// handler returns (a fault that recurs ends it the same way).
void on_ending_signal(int sig) {
  const int saved_errno = errno;
  restore_from_signal_handler();
  ::raise(sig);
  errno = saved_errno;
}

void arm_signal_restore(int in_fd, int out_fd, const termios& saved) {
  g_restore.in_fd = in_fd;
  g_restore.out_fd = out_fd;
  g_restore.out_flags = ::fcntl(out_fd, F_GETFL);
  g_restore.saved = saved;
  g_restore.armed = 1;
  struct sigaction sa {};
  sa.sa_handler = on_ending_signal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for_each_ending_signal([&](int sig) { ::sigaction(sig, &sa, &g_restore.previous[sig]); });
}

void disarm_signal_restore() {
  for_each_ending_signal([](int sig) { ::sigaction(sig, &g_restore.previous[sig], nullptr); });
  g_restore.armed = 0;
}

// kModesOff in one buffer, made at compile time: a signal handler writes it as it is.
constexpr size_t modes_off_size() {
  size_t n = 0;
  for (const std::string_view off : kModesOff) n += off.size();
  return n;
}
constexpr std::array<char, modes_off_size()> all_modes_off() {
  std::array<char, modes_off_size()> all{};
  size_t i = 0;
  for (const std::string_view off : kModesOff)
    for (const char c : off) all[i++] = c;
  return all;
}
constexpr std::array<char, modes_off_size()> kAllModesOff = all_modes_off();
constexpr std::string_view kAllOff(kAllModesOff.data(), kAllModesOff.size());

}  // namespace

void restore_from_signal_handler() noexcept {
  if (g_restore.armed == 0) return;
  g_restore.armed = 0;
  const int saved_errno = errno;
  if (holds_terminal(g_restore.in_fd)) ::tcsetattr(g_restore.in_fd, TCSANOW, &g_restore.saved);
  const int fd = g_restore.out_fd, flags = g_restore.out_flags;
  if (!write_from_handler(fd, flags, kAllOff).empty() && drop_held_output(fd)) write_from_handler(fd, flags, kAllOff);
  errno = saved_errno;
}

void write_modes_off(int fd, std::chrono::milliseconds bound) {
  const auto write = [&] { return io::write_shared_until(fd, kAllOff, Deadline{Deadline::Clock::now() + bound}); };
  if (write() == kAllOff.size() || (drop_held_output(fd) && write() == kAllOff.size())) return;
  throw io::IoError(io::IoKind::TimedOut, "timed out", ETIMEDOUT);
}

FullScreen::FullScreen(int in_fd, int out_fd) : raw_(in_fd), in_fd_(in_fd), out_fd_(out_fd) {
  // Armed first: a crash in between still finds the attributes to restore.
  arm_signal_restore(in_fd, out_fd, raw_.saved());
  try {
    io::write_all(out_fd_, std::string(kEnterAlternateScreen) + std::string(kEnableBracketedPaste));
  } catch (...) {
    disarm_signal_restore();
    throw;  // raw_'s destructor restores the attributes
  }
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
  attempt([&] { write_modes_off(out_fd_, kRestoreWriteBound); });
  redraw_foreground(in_fd_);
  // Only now: a signal during the steps above restores once more, which does no harm.
  disarm_signal_restore();
  if (first) std::rethrow_exception(first);
}

void AnsiBackend::flush() {
  if (pending_.empty()) return;
  const Deadline bound{Deadline::Clock::now() + kFrameWriteBound, stop_};
  pending_.erase(0, io::write_shared_until(fd_, pending_, bound));
}

}  // namespace vimo::cli::tui::toolkit
