// A daemon's start-up after a crash, to its first answer: the daemon before it was killed
// outright while ten sessions ran programs that ignore the hang-up, so the new one ends them
// before it answers. Measured on a machine with no other process of note, and beside 5,000
// sleeping processes, side by side; the goal is at most three times the first.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include "bench_daemon.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace vimo::bench;
using Clock = std::chrono::steady_clock;

constexpr int kLeftSessions = 10;
constexpr int kOthers = 5000;

bool smoke() { return std::getenv("VIMO_BENCH_SMOKE") != nullptr; }

// Polls every millisecond; false when no answer came within 30 s.
bool await_answer(const fs::path& socket) {
  const std::string status = request("runtime.status");
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!round_trip(socket, status)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<pid_t> start_sleepers(int count) {
  std::vector<pid_t> sleepers;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
    if (pid > 0) sleepers.push_back(pid);
  }
  return sleepers;
}

void BM_FirstAnswerAfterCrash(benchmark::State& state) {
  std::vector<pid_t> sleepers = start_sleepers(int(state.range(0)));
  if (sleepers.size() != size_t(state.range(0))) state.SkipWithError("could not start the other processes");
  for (auto _ : state) {
    const fs::path root = make_temp_root();
    const fs::path socket = root / "s" / "bench.sock";
    const pid_t crashed = start_vimod(root);
    if (!await_answer(socket)) {
      state.SkipWithError("the first daemon did not answer");
      break;
    }
    for (int i = 0; i < kLeftSessions; ++i)
      round_trip(socket, request("session.spawn", {{"engine", "shell"}, {"command", "trap '' HUP; exec sleep 1000"}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every trap is set
    ::kill(crashed, SIGKILL);
    ::waitpid(crashed, nullptr, 0);

    const auto started = Clock::now();
    const pid_t daemon = start_vimod(root);
    const bool answered = await_answer(socket);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    ::kill(daemon, SIGINT);
    ::waitpid(daemon, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!answered) {
      state.SkipWithError("the restarted daemon did not answer");
      break;
    }
  }
  for (const pid_t pid : sleepers) ::kill(pid, SIGKILL);
  for (const pid_t pid : sleepers) ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  const int iterations = smoke() ? 1 : 10;
  for (const int others : {0, kOthers})
    benchmark::RegisterBenchmark("BM_FirstAnswerAfterCrash", BM_FirstAnswerAfterCrash)
        ->Arg(others)
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  const std::string suffix = "/iterations:" + std::to_string(iterations) + "/manual_time";
  RatioReporter reporter(
      {{"BM_FirstAnswerAfterCrash/" + std::to_string(kOthers) + suffix, "BM_FirstAnswerAfterCrash/0" + suffix, 3.0}},
      {});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
