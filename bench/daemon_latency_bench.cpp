// Latency of "events.notify" and "transcript.tail" against a real vimod, idle and while five
// sessions print without pause: each request over a fresh connection, as a client makes it,
// with its p50 and p99 in milliseconds. The printing sessions store every chunk they print,
// so requests that write meet the recorders at the store's write lock.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_daemon.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPrintingSessions = 5;
constexpr int kRequests = 2000;

// About 1 MiB of coloured words in lines, printed over and over by each session.
fs::path write_corpus(const fs::path& dir) {
  const fs::path path = dir / "corpus.txt";
  std::ofstream out(path);
  std::mt19937 rng(7);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "render", "buffer", "socket", "thread", "0x1f", "42"};
  size_t written = 0;
  while (written < (1u << 20)) {
    std::string line;
    for (unsigned i = 0, n = 4 + rng() % 11; i < n; ++i) {
      const std::string word = words[rng() % 10];
      line += rng() % 10 < 3 ? "\x1b[3" + std::to_string(1 + rng() % 6) + "m" + word + "\x1b[0m " : word + " ";
    }
    line += '\n';
    out << line;
    written += line.size();
  }
  return path;
}

struct Bed {
  vimo::bench::Daemon daemon;
  fs::path corpus = write_corpus(daemon.root);
  std::string tail_target;   // the session whose transcript is tailed
  std::vector<std::string> printing;

  // The idle anchor tails a session that printed the corpus once and then fell silent, so
  // that its last chunks are as full as those of a printing session.
  Bed() {
    tail_target = spawn("cat '" + corpus.string() + "'; exec cat");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // printed and recorded
  }

  std::string spawn(const std::string& command) {
    const auto data = daemon.call("session.spawn", {{"engine", "shell"}, {"command", command}, {"cols", 120}, {"rows", 40}});
    return data["session"]["id"].get<std::string>();
  }

  void start_printing() {
    if (!printing.empty()) return;
    for (int k = 0; k < kPrintingSessions; ++k)
      printing.push_back(spawn("while :; do cat '" + corpus.string() + "'; done"));
    tail_target = printing.front();  // its tail changes under the reader
    std::this_thread::sleep_for(std::chrono::seconds(1));  // past the start, into the steady flow
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

double percentile(std::vector<double> ms, double p) {
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))];
}

void measure(benchmark::State& state, const std::string& request) {
  const fs::path socket = bed().daemon.socket;
  std::vector<double> ms;
  ms.reserve(kRequests);
  for (auto _ : state) {
    const auto begin = Clock::now();
    std::string reply;
    if (!vimo::bench::round_trip(socket, request, &reply) || reply.find("\"ok\":true") == std::string::npos) {
      state.SkipWithError("request failed");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
  }
  if (ms.empty()) return;
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = percentile(ms, 1.0);
}

std::string notify_request() {
  return vimo::bench::request("events.notify", {{"title", "bench"}, {"body", "latency probe"}});
}
std::string tail_request() {
  return vimo::bench::request("transcript.tail", {{"target", bed().tail_target}, {"limit", 80}});
}

void BM_NotifyIdle(benchmark::State& state) { measure(state, notify_request()); }
void BM_TailIdle(benchmark::State& state) { measure(state, tail_request()); }
void BM_NotifyFivePrinting(benchmark::State& state) {
  bed().start_printing();
  measure(state, notify_request());
}
void BM_TailFivePrinting(benchmark::State& state) {
  bed().start_printing();
  measure(state, tail_request());
}

}  // namespace

BENCHMARK(BM_NotifyIdle)->Iterations(kRequests)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TailIdle)->Iterations(kRequests)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotifyFivePrinting)->Iterations(kRequests)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TailFivePrinting)->Iterations(kRequests)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  bed();
  benchmark::Initialize(&argc, argv);
  vimo::bench::RatioReporter reporter(
      {}, {{"BM_NotifyFivePrinting/iterations:2000/real_time", "p99_ms", 20.0, "ms"},
           {"BM_TailFivePrinting/iterations:2000/real_time", "p99_ms", 20.0, "ms"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
