// The vimo-tui program: without a terminal, help and usage errors never reach the daemon and
// with a daemon the console says that it needs a terminal; on a terminal, every way it ends
// gives the terminal back, also on a terminal that has stopped reading and under `vimo`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "vimo/json.hpp"
#include "vimo/testing/eventually.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;

fs::path bin_dir() { return fs::path(std::getenv("VIMO_BIN_DIR")); }
fs::path tests_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

using Outcome = vimo::testing::ProgramRun;

// Runs argv with exactly `env`, standard input from /dev/null.
Outcome run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  vimo::testing::RunOptions o;
  o.null_stdin = true;
  return vimo::testing::run_program(argv, env, o);
}

using namespace std::chrono_literals;

constexpr std::string_view kModesOn = "\x1b[?2004h";
constexpr std::string_view kModesOff = "\x1b[?2004l\x1b[?1049l\x1b[?25h";

// What the terminal's output side holds now, read until it stays quiet for a moment.
std::string drain(int master) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return out;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return out;  // EIO once no one holds the terminal
    out.append(buf, size_t(n));
  }
}

// The modes were given back after the last time they were turned on, and not turned on again.
::testing::AssertionResult modes_given_back(const std::string& written) {
  const size_t off = written.rfind(kModesOff);
  if (off == std::string::npos) return ::testing::AssertionFailure() << "the modes were never turned off";
  if (written.find(kModesOn, off) != std::string::npos || written.find("\x1b[?25l", off) != std::string::npos)
    return ::testing::AssertionFailure() << "turned on again after they were turned off";
  return ::testing::AssertionSuccess();
}

// A program on a pseudo-terminal of its own, as a shell in a window would run it.
struct OnTerminal {
  int master = -1;
  int slave = -1;
  pid_t pid = -1;
  std::string written;  // read from the output side so far

  OnTerminal(const std::string& program, const std::map<std::string, std::string>& env, uint16_t cols, uint16_t rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    pid = vimo::testing::start_on_terminal(program, env, master, slave);
  }
  ~OnTerminal() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(slave);
    ::close(master);
  }
  bool raw() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ICANON) == 0;
  }
  // Reads until the console has taken the terminal: raw mode and its modes written.
  bool wait_taken() {
    return vimo::testing::eventually([&] {
      written += drain(master);
      return raw() && written.find(kModesOn) != std::string::npos;
    }, 30s);
  }
  // The wait status once it ended within `limit`, else nothing (it is killed later).
  std::optional<int> ended(std::chrono::milliseconds limit) {
    int status = 0;
    if (!vimo::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return std::nullopt;
    pid = -1;
    return status;
  }
  bool running() { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() : dir_("vtuip") {
    env_ = {{"HOME", (dir_.path() / "home").string()},
            {"TMPDIR", dir_.path().string()},
            {"PATH", "/usr/bin:/bin"},
            {"VIMO_RUNTIME_ROOT", (dir_.path() / "root").string()},
            {"VIMO_RUNTIME_SOCKET_DIR", (dir_.path() / "sock").string()}};
  }
  // A fake daemon on a socket of its own, for the console to reach.
  void start_daemon() {
    const fs::path sock = dir_.path() / "s" / "fake.sock";
    daemon_.emplace(std::vector<std::string>{(tests_dir() / "fake-vimod").string(), "--socket", sock.string(), "--log",
                                             (dir_.path() / "log").string()});
    ASSERT_TRUE(daemon_->wait_for_line("vimod listening"));
    env_["VIMO_RUNTIME_SOCKET"] = sock.string();
    env_["TERM"] = "xterm-256color";
  }
  bool daemon_untouched() const { return !fs::exists(dir_.path() / "root") && !fs::exists(dir_.path() / "sock"); }

  vimo::testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::optional<vimo::testing::BackgroundProcess> daemon_;
};

TEST_F(ProgramTest, HelpAndUsageErrorsNeverReachTheDaemon) {
  const std::string tui = (bin_dir() / "vimo-tui").string();
  for (const char* help : {"--help", "-h"}) {
    const Outcome r = run({tui, help}, env_);
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_NE(r.out.find("Frelo terminal UI backed by the Vimo runtime daemon."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--profile <PROFILE>"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {tui, "--profile"}, {tui, "extra"}, {tui, "--version"}, {tui, "--bogus", "x"}}) {
    const Outcome r = run(args, env_);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_TRUE(daemon_untouched());
}

TEST_F(ProgramTest, WithoutATerminalTheConsoleSaysItNeedsOne) {
  const fs::path sock = dir_.path() / "s" / "fake.sock";
  vimo::testing::BackgroundProcess daemon(
      {(tests_dir() / "fake-vimod").string(), "--socket", sock.string(), "--log", (dir_.path() / "log").string()});
  ASSERT_TRUE(daemon.wait_for_line("vimod listening"));
  env_["VIMO_RUNTIME_SOCKET"] = sock.string();
  const Outcome r = run({(bin_dir() / "vimo-tui").string()}, env_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: vimo-tui needs a terminal: its standard input and output must be one, not a pipe or a file\n");
}

// The console on a pseudo-terminal whose output side nobody reads: once its frames have filled
// the terminal, each way out still ends it soon, with the terminal's attributes restored and its
// file status flags as they were (no O_NONBLOCK left on the description its shell shares).
TEST_F(ProgramTest, EndsWhenItsTerminalStopsReading) {
  using namespace std::chrono_literals;
  const fs::path sock = dir_.path() / "s" / "fake.sock";
  vimo::testing::BackgroundProcess daemon(
      {(tests_dir() / "fake-vimod").string(), "--socket", sock.string(), "--log", (dir_.path() / "log").string()});
  ASSERT_TRUE(daemon.wait_for_line("vimod listening"));
  env_["VIMO_RUNTIME_SOCKET"] = sock.string();
  env_["TERM"] = "xterm-256color";
  std::string tui = (bin_dir() / "vimo-tui").string();

  struct Way {
    const char* name;
    int signal;  // 0: Ctrl+C typed
  };
  for (const Way way : {Way{"SIGTERM", SIGTERM}, Way{"SIGHUP", SIGHUP}, Way{"Ctrl+C", 0}}) {
    SCOPED_TRACE(way.name);
    winsize ws{};
    ws.ws_col = 500;
    ws.ws_row = 200;
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    const pid_t pid = vimo::testing::start_on_terminal(tui, env_, master, slave);
    ASSERT_GE(pid, 0);
    const int flags_before = ::fcntl(slave, F_GETFL);
    auto raw = [&] {
      termios t{};
      ::tcgetattr(slave, &t);
      return (t.c_lflag & ICANON) == 0;
    };
    ASSERT_TRUE(vimo::testing::eventually(raw, 30s)) << "the console never set raw mode";
    // The terminal is filled until it takes no more, and a size change makes the console repaint.
    const int probe = ::open(::ptsname(master), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    const std::string block(4096, ' ');
    for (size_t chunk : {size_t(4096), size_t(1)}) {
      while (::write(probe, block.data(), chunk) > 0) {
      }
    }
    ASSERT_EQ(errno, EAGAIN);
    ws.ws_col = 499;
    ::ioctl(master, TIOCSWINSZ, &ws);
    std::this_thread::sleep_for(500ms);

    const auto start = std::chrono::steady_clock::now();
    if (way.signal) ::kill(pid, way.signal);
    else ASSERT_EQ(::write(master, "\x03", 1), 1);
    int status = 0;
    const bool ended = vimo::testing::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "still running 10 s after " << way.name;
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (way.signal) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == way.signal) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status)) << status;
    }
    EXPECT_FALSE(raw()) << "the terminal was left in raw mode";
    EXPECT_EQ(::fcntl(slave, F_GETFL), flags_before);
    ::close(probe);
    ::close(slave);
    ::close(master);
  }
}

// Every signal whose default action ends the console gives the terminal back first, and then
// ends it as the signal would have.
TEST_F(ProgramTest, EverySignalThatEndsItRestoresTheTerminalFirst) {
  start_daemon();
  // The core-dumping ones write no core.
  const rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  const int signals[] = {SIGTRAP, SIGSYS,  SIGUSR1,   SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU,
                         SIGSTKFLT, SIGPWR, SIGIO, SIGABRT, SIGRTMIN, SIGRTMAX};
  for (const int sig : signals) {
    SCOPED_TRACE(::sigabbrev_np(sig) ? ::sigabbrev_np(sig) : std::to_string(sig).c_str());
    OnTerminal console((bin_dir() / "vimo-tui").string(), env_, 80, 24);
    ASSERT_TRUE(console.wait_taken()) << "the console never took the terminal";
    ::kill(console.pid, sig);
    const std::optional<int> status = console.ended(10s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << *status;
    EXPECT_FALSE(console.raw()) << "the terminal was left in raw mode";
    EXPECT_TRUE(modes_given_back(console.written + drain(console.master)));
  }
}

// A stray SIGALRM is not the console's overdue stop: the terminal stays the console's, and the
// console goes on until it is quit.
TEST_F(ProgramTest, AStrayAlarmLeavesTheConsoleAndItsTerminal) {
  start_daemon();
  OnTerminal console((bin_dir() / "vimo-tui").string(), env_, 80, 24);
  ASSERT_TRUE(console.wait_taken()) << "the console never took the terminal";
  ::kill(console.pid, SIGALRM);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(console.running());
  EXPECT_TRUE(console.raw()) << "the terminal was given back under a console that goes on";
  console.written += drain(console.master);
  EXPECT_EQ(console.written.find(kModesOff), std::string::npos);
  ASSERT_EQ(::write(console.master, "\x03", 1), 1);
  const std::optional<int> status = console.ended(10s);
  ASSERT_TRUE(status) << "Ctrl+C did not end it";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(console.raw());
  EXPECT_TRUE(modes_given_back(console.written + drain(console.master)));
}

// "q" under `vimo` on a terminal that has stopped reading: both end, and once the terminal reads
// again what it gets last gives the modes back.
TEST_F(ProgramTest, QuitOnAStalledTerminalUnderTheLauncherRestoresIt) {
  start_daemon();
  OnTerminal launched((bin_dir() / "vimo").string(), env_, 500, 200);
  ASSERT_TRUE(launched.wait_taken()) << "the console never took the terminal";
  // The terminal is filled until it takes no more, and a size change makes the console repaint.
  const int probe = ::open(::ptsname(launched.master), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  const std::string block(4096, ' ');
  for (size_t chunk : {size_t(4096), size_t(1)}) {
    while (::write(probe, block.data(), chunk) > 0) {
    }
  }
  ASSERT_EQ(errno, EAGAIN);
  ::close(probe);
  winsize ws{};
  ws.ws_col = 499;
  ws.ws_row = 200;
  ::ioctl(launched.master, TIOCSWINSZ, &ws);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::write(launched.master, "q", 1), 1);
  const std::optional<int> status = launched.ended(20s);
  ASSERT_TRUE(status) << "vimo still runs 20 s after q";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_FALSE(launched.raw());
  EXPECT_TRUE(modes_given_back(drain(launched.master)));
}

}  // namespace
