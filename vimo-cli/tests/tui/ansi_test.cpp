#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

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
  EXPECT_EQ(pty.drain(), "\x1b[?1049h\x1b[1;1Hhi\x1b[?25l\x1b[?1049l\x1b[?25h");
}

TEST(FullScreen, AnExceptionPathStillRestores) {
  Pty pty;
  try {
    FullScreen screen(pty.slave, pty.slave);
    throw std::runtime_error("loop failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(pty.canonical());
  EXPECT_EQ(pty.drain(), "\x1b[?1049h\x1b[?1049l\x1b[?25h");
}

TEST(FullScreen, FailsCleanlyWithoutATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_THROW(FullScreen(fds[0], fds[1]), vimo::Error);
  EXPECT_THROW(terminal_size(fds[1]), vimo::Error);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
