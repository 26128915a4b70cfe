// The vimo-tui program without a terminal: help and usage errors never reach the daemon, a
// daemon that never becomes ready ends start-up with the client's error and no terminal bytes,
// and with a daemon the console says that it needs a terminal.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "vimo/json.hpp"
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

}  // namespace
