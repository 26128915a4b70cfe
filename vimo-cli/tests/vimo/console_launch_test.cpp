// `vimo` without a command runs the console: stand-in `vimo-tui` scripts record how they
// were started and end as each case asks. The program is copied (not linked) into a
// directory of its own, since the running executable's path resolves links.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include "vimo/vimo_test_support.hpp"

namespace {

using namespace vimo::cli::vimo::testing;

class VimoConsoleLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"app", "path1", "path2"}) fs::create_directories(root.path() / dir);
    fs::copy_file(bin_dir() / "vimo", vimo_copy());
    root.env()["PATH"] = (root.path() / "path1").string() + ":" + (root.path() / "path2").string();
  }

  fs::path vimo_copy() const { return root.path() / "app" / "vimo"; }
  fs::path record() const { return root.path() / "record"; }

  // A stand-in that records its name, arguments and ignored signals, then runs `tail`.
  void stand_in(const std::string& dir, const std::string& tag, const std::string& tail) {
    write_script(root.path() / dir / "vimo-tui",
                 "{ echo " + tag + "; printf '%s|' \"$@\"; echo; /bin/grep SigIgn /proc/$$/status; } > '" +
                     record().string() + "'\n" + tail);
  }

  // Runs the copy of `vimo` on a new pseudo-terminal, as a shell would in a window: everything
  // it and the console write to the terminal, until the last of them has closed it.
  std::string run_on_terminal(int* status) {
    int master = -1, slave = -1;
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    const pid_t pid = vimo::testing::start_on_terminal(vimo_copy().string(), root.env(), master, slave);
    ::close(slave);
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // EIO once no one holds the terminal
      out.append(buf, size_t(n));
    }
    ::close(master);
    ::waitpid(pid, status, 0);
    return out;
  }

  VimoRoot root;
};

TEST_F(VimoConsoleLaunchTest, OutcomesOfTheConsole) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string tail;
    int status;
    std::string out;
    std::string err;
    std::string record;
  };
  const Case cases[] = {
      {"quits", {}, "echo console on stdout; exit 0", 0, "console on stdout\n", "", "beside\n--profile|cli|\n"},
      {"trimmed profile", {"--profile", "  my box "}, "exit 0", 0, "", "", "beside\n--profile|my box|\n"},
      {"empty profile", {"--profile="}, "exit 0", 0, "", "", "beside\n--profile|cli|\n"},
      {"exit code", {}, "exit 3", 1, "", "Error: vimo-tui exited with status exit status: 3\n",
       "beside\n--profile|cli|\n"},
      {"signal", {}, "kill -9 $$", 1, "", "Error: vimo-tui exited with status signal: 9 (SIGKILL)\n",
       "beside\n--profile|cli|\n"},
      {"hang-up", {}, "kill -HUP $$", 1, "", "Error: vimo-tui exited with status signal: 1 (SIGHUP)\n",
       "beside\n--profile|cli|\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_in("app", "beside", c.tail);
    ProgramRun run = root.run(vimo_copy(), c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    const std::string record_text = read_file(record());
    const size_t ignored_at = record_text.find("SigIgn:\t");
    ASSERT_NE(ignored_at, std::string::npos) << record_text;
    EXPECT_EQ(record_text.substr(0, ignored_at), c.record);
    // The console gets default handling of every ordinary signal, SIGPIPE and SIGINT included
    // (glibc keeps its own two internal real-time signals ignored across posix_spawn).
    const unsigned long long ignored = std::stoull(record_text.substr(ignored_at + 8), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << record_text;
    fs::remove(record());
  }
}

// A console that dies by a signal it cannot catch or does not handle leaves the terminal as it
// set it: the launcher gives every mode back, bracketed paste included, before its message.
TEST_F(VimoConsoleLaunchTest, AConsoleKilledLeavesTheTerminalRestored) {
  const std::pair<std::string, std::string> cases[] = {
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
      {"kill -USR1 $$", "signal: 10 (SIGUSR1)"},
  };
  for (const auto& [tail, end] : cases) {
    SCOPED_TRACE(tail);
    stand_in("app", "beside", tail);
    int status = 0;
    const std::string written = run_on_terminal(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(written, "\x1b[?2004l\x1b[?1049l\x1b[?25hError: vimo-tui exited with status " + end + "\r\n");
  }
}

// A signal sent to the launcher that would end it is passed on: the console ends by it and gives
// the terminal back, and the launcher outlives it to say so.
TEST_F(VimoConsoleLaunchTest, SignalsThatWouldEndTheLauncherReachTheConsole) {
  for (const auto& [name, end] : std::vector<std::pair<std::string, std::string>>{
           {"USR2", "signal: 12 (SIGUSR2)"}, {"ALRM", "signal: 14 (SIGALRM)"}, {"PROF", "signal: 27 (SIGPROF)"}}) {
    SCOPED_TRACE(name);
    stand_in("app", "beside", "kill -" + name + " $PPID; exec /bin/sleep 30");
    const ProgramRun run = root.run(vimo_copy(), {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Error: vimo-tui exited with status " + end + "\n");
  }
}

TEST_F(VimoConsoleLaunchTest, TheCopyBesideTheProgramWinsOverPath) {
  stand_in("path1", "path", "exit 0");
  stand_in("app", "beside", "exit 0");
  ASSERT_EQ(root.run(vimo_copy(), {"--profile", "w"}).status, 0);
  EXPECT_EQ(read_file(record()).substr(0, 19), "beside\n--profile|w|");
}

TEST_F(VimoConsoleLaunchTest, PathIsSearchedWhenNoneIsBeside) {
  stand_in("path2", "path", "exit 0");
  ProgramRun run = root.run(vimo_copy(), {});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(record()).substr(0, 20), "path\n--profile|cli|\n");
}

TEST_F(VimoConsoleLaunchTest, NoConsoleAnywhere) {
  ProgramRun run = root.run(vimo_copy(), {});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: launch vimo-tui\n\nCaused by:\n    No such file or directory (os error 2)\n");
  EXPECT_FALSE(path_exists(root.runtime_root())) << "the launch reaches no daemon";
}

}  // namespace
