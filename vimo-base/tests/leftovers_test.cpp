// The shared tear-down ends what a test left running in its root, whoever started it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vimo/testing/eventually.hpp"
#include "vimo/testing/leftovers.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::testing {
namespace {

// Starts `sleep 1000` as a client's auto-start does: in a session of its own and nobody's
// child, with HOME set to `home`. Its pid, once it runs the program.
pid_t start_detached_sleeper(const std::string& home) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  const pid_t first = ::fork();
  if (first == 0) {
    ::setsid();
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      const std::string var = "HOME=" + home;
      char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("1000"), nullptr};
      char* const envp[] = {const_cast<char*>(var.c_str()), nullptr};
      ::execve("/bin/sleep", argv, envp);
      ::_exit(127);
    }
    (void)!::write(ends[1], &sleeper, sizeof sleeper);
    ::_exit(0);
  }
  ::close(ends[1]);
  pid_t sleeper = -1;
  (void)!::read(ends[0], &sleeper, sizeof sleeper);
  ::close(ends[0]);
  ::waitpid(first, nullptr, 0);
  return sleeper;
}

TEST(Leftovers, TheRootsTearDownEndsWhatRunsWithItAndNothingElse) {
  pid_t ours = -1;
  pid_t other = -1;
  std::filesystem::path root;
  {
    TempDir dir("vlt");
    root = dir.path();
    ours = start_detached_sleeper(dir.path().string() + "/home");
    // Only a path under the root names it, not one that merely begins with its text.
    other = start_detached_sleeper(dir.path().string() + "x");
    ASSERT_TRUE(eventually([&] { return processes_of_root(dir.path()) == std::vector<pid_t>{ours}; }));
  }
  // Ended, though perhaps left unreaped by whoever adopted it.
  EXPECT_TRUE(processes_of_root(root).empty()) << "the sleeper of the root still runs";
  EXPECT_EQ(processes_of_root(root.string() + "x"), std::vector<pid_t>{other}) << "a process of another root was ended";
  ::kill(other, SIGKILL);
}

}  // namespace
}  // namespace vimo::testing
