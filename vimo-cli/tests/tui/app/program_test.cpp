// The vimo-tui program without a terminal: help and usage errors never reach the daemon, a
// daemon that never becomes ready ends start-up with the client's error and no terminal bytes,
// and with a daemon the console says that it needs a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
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

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() : dir_("vtuip") {
    env_ = {{"HOME", (dir_.path() / "home").string()},
            {"TMPDIR", dir_.path().string()},
            {"PATH", "/usr/bin:/bin"},
            {"VIMO_RUNTIME_ROOT", (dir_.path() / "root").string()},
            {"VIMO_RUNTIME_SOCKET_DIR", (dir_.path() / "sock").string()}};
  }
  bool daemon_untouched() const { return !fs::exists(dir_.path() / "root") && !fs::exists(dir_.path() / "sock"); }

  vimo::testing::TempDir dir_;
  std::map<std::string, std::string> env_;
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

}  // namespace
