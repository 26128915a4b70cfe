// Several terminal sessions stopped at once, in this process: each pass over /proc serves every
// stop that is due, however long the signalling between two passes takes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "fault_points.hpp"
#include "group_steps.hpp"
#include "vimo/core/pty.hpp"
#include "vimo/testing/eventually.hpp"

namespace vimo::runtime::daemon {
namespace {

using namespace std::chrono_literals;

// What the passes looked for, and how many stops had not ended at each.
std::vector<std::pair<size_t, size_t>> g_passes;
size_t g_running = 0;

// A child that leads a terminal session of its own and waits to be ended. It runs another
// program: one running this process's own would be spared as a daemon.
pid_t session_leader() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::execl("/bin/sleep", "sleep", "1000", nullptr);
    ::_exit(127);
  }
  return pid;
}

// Ends and reaps a child not reaped yet (its pid is still its own until then); true if it had
// to.
bool end_if_left(pid_t pid) {
  if (::waitpid(pid, nullptr, WNOHANG) != 0) return false;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return true;
}

TEST(GroupStepsTest, EachPassServesEveryStopThatIsDue) {
  constexpr size_t kSessions = 10;
  std::vector<pid_t> leaders;
  for (size_t i = 0; i < kSessions; ++i) leaders.push_back(session_leader());
  bool started = true;
  for (const pid_t pid : leaders)
    started = started && vimo::testing::eventually([&] {
      const auto seen = core::pty::process_stat(pid);
      return seen && seen->session == pid;
    });
  if (!started) {
    for (const pid_t pid : leaders) (void)end_if_left(pid);
    FAIL() << "the children never led sessions of their own";
  }

  g_passes.clear();
  g_running = kSessions;
  fault_points::on_proc_pass = [](size_t sessions) { g_passes.emplace_back(sessions, g_running); };
  // Signalling that takes long spreads the stops apart unless they pause from one moment.
  fault_points::spares_signal = [](pid_t) {
    std::this_thread::sleep_for(5ms);
    return false;
  };
  GroupSteps steps;
  for (const pid_t pid : leaders)
    steps.add({pid, 0, [pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }}, SIGTERM,
              [](const std::vector<pid_t>&) { --g_running; });
  steps.run_all();
  fault_points::on_proc_pass = nullptr;
  fault_points::spares_signal = nullptr;
  size_t left = 0;
  for (const pid_t pid : leaders) left += end_if_left(pid);

  EXPECT_EQ(left, 0u) << "stops ended without their leaders";
  EXPECT_EQ(g_running, 0u);
  ASSERT_GE(g_passes.size(), 2u) << "one pass to signal, one at least to find them gone";
  for (const auto& [looked_for, running] : g_passes)
    EXPECT_EQ(looked_for, running) << "a pass looked for " << looked_for << " of the " << running << " stops under way";
}

}  // namespace
}  // namespace vimo::runtime::daemon
