/*
 * Drives the terminal layer against a real pseudo-terminal and checks two things: the line mode
 * left on the slave side and the exact bytes that arrive at the master. FullScreen, AnsiBackend
 * and Terminal work on the slave, while the test keeps the master and drains it at the end. The
 * restore paths covered are an explicit call, stack unwinding and a fatal signal in a forked
 * child. The window tests use the same pair, resizing through the master while nudge_window waits.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <optional>
#include <vector>

#include "vimo/error.hpp"
#include "vimo/tui/toolkit/ansi.hpp"

namespace {

using namespace vimo::cli::tui::toolkit;

// A pseudo-terminal of 90x25 whose output side the test reads.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    winsize ws{};
    ws.ws_col = 90;
    ws.ws_row = 25;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
  }
  ~Pty() {
    close(master);
    if (slave >= 0) close(slave);
  }
  // Collects output until nothing arrives for 50 ms. The set and the timeout are built anew in
  // each round because select overwrites both on Linux.
  std::string drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(master, &set);
      timeval tv{0, 50000};
      if (select(master + 1, &set, nullptr, nullptr, &tv) <= 0) break;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  // Raw mode clears ICANON, so a true result means that the terminal is back in line-by-line
  // input.
  bool canonical() const {
    termios t{};
    tcgetattr(slave, &t);
    return (t.c_lflag & ICANON) != 0;
  }
};

TEST(FullScreen, EntersAndRestoresTheTerminal) {
  Pty pty;
  ASSERT_TRUE(pty.canonical());
  {
    FullScreen screen(pty.slave, pty.slave);
    EXPECT_FALSE(pty.canonical());
    AnsiBackend backend(pty.slave);
    EXPECT_EQ(backend.size(), (Size{90, 25}));
    Terminal term(backend);
    term.draw([](Frame& f) { f.buffer().set_string(0, 0, "hi", Style{}); });
    screen.restore();
    EXPECT_TRUE(pty.canonical());
  }
  // Entering switches to the alternate screen and turns bracketed paste on; leaving undoes these
  // in reverse order and shows the cursor. The leaving sequences stand here once although the
  // destructor also runs after restore(), so a second restore must write nothing.
  EXPECT_EQ(pty.drain(), "\x1b[?1049h\x1b[?2004h\x1b[1;1Hhi\x1b[?25l\x1b[?2004l\x1b[?1049l\x1b[?25h");
}

TEST(FullScreen, AnExceptionPathStillRestores) {
  Pty pty;
  try {
    FullScreen screen(pty.slave, pty.slave);
    throw std::runtime_error("loop failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(pty.canonical());
  EXPECT_EQ(pty.drain(), "\x1b[?1049h\x1b[?2004h\x1b[?2004l\x1b[?1049l\x1b[?25h");
}

// A crash gives the terminal back from the signal handler, bracketed paste off included.
TEST(FullScreen, AFaultSignalStillRestores) {
  Pty pty;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The parent's open slave keeps the terminal and its settings alive after the child dies, so
    // they can be checked below.
    FullScreen screen(pty.slave, pty.slave);
    ::raise(SIGSEGV);
    // Reached only if the signal did not end the child. The exit status then fails the WIFSIGNALED
    // check, and _exit runs no destructor that could restore the terminal instead of the handler.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  EXPECT_TRUE(pty.canonical());
  EXPECT_EQ(pty.drain(), "\x1b[?1049h\x1b[?2004h\x1b[?2004l\x1b[?1049l\x1b[?25h");
}

// A pipe has neither terminal modes nor a window size, so both calls must throw.
TEST(FullScreen, FailsCleanlyWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_THROW(FullScreen(fds[0], fds[1]), vimo::Error);
  EXPECT_THROW(terminal_size(fds[1]), vimo::Error);
  close(fds[0]);
  close(fds[1]);
}

// The nudge narrows the window by a column and puts back the size it read, but a resize made
// while it waits is the window's size afterwards, never the older one.
TEST(NudgeWindow, PutsBackItsSizeOnlyWhenNoResizeCameBetween) {
  struct Case {
    const char* name;
    std::optional<Size> resize_between;
    Size after;
  };
  // The last case resizes to the very size that was read first, so the outcome is 90x25 whether or
  // not the nudge writes it back.
  const std::vector<Case> cases = {
      {"no resize", std::nullopt, Size{90, 25}},
      {"a wider window", Size{120, 25}, Size{120, 25}},
      {"a narrower window", Size{60, 20}, Size{60, 20}},
      {"back to the size read first", Size{90, 25}, Size{90, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    std::optional<Size> seen_between;
    // The callback runs while the window is narrowed, which is why it sees 89 columns, one less
    // than 90. A resize made here through the master stands for the user changing the window
    // during the wait.
    nudge_window(pty.slave, [&] {
      seen_between = terminal_size(pty.slave);
      if (!c.resize_between) return;
      winsize ws{};
      ws.ws_col = c.resize_between->width;
      ws.ws_row = c.resize_between->height;
      ASSERT_EQ(ioctl(pty.master, TIOCSWINSZ, &ws), 0);
    });
    EXPECT_EQ(seen_between, (Size{89, 25}));
    EXPECT_EQ(terminal_size(pty.slave), c.after);
  }
}

}  // namespace
