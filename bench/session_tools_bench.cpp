// Throughput of the read filter, which every reader of session text uses, on typical coloured
// shell output and on the worst cases it meets: long control-sequence runs and a title that
// never ends.
#include <benchmark/benchmark.h>

#include <string>

#include "vimo/core/escape_stream.hpp"

namespace {

constexpr size_t kMiB = 1 << 20;

// `ls --color`, a coloured prompt with a title, compiler diagnostics with hyperlinks.
std::string coloured_shell_output() {
  const std::string pieces[] = {
      "\x1b]0;dev@box: ~/src/vimo\x07\x1b[01;32mdev@box\x1b[00m:\x1b[01;34m~/src/vimo\x1b[00m$ ls\r\n",
      "\x1b[0m\x1b[01;34mbuild\x1b[0m  \x1b[01;34mbench\x1b[0m  CMakeLists.txt  README.md  \x1b[01;32mrun.sh\x1b[0m\r\n",
      "\x1b[1m\x1b]8;;file:///src/a.cpp\x1b\\a.cpp:12:5:\x1b]8;;\x1b\\ \x1b[31merror:\x1b[0m "
      "expected ';' before '}' token\r\n",
      "    12 |   return x\r\n       |           \x1b[32m^\x1b[0m\r\n",
      "plain log line with some text and numbers 12345 67890, r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x93\r\n",
  };
  std::string out;
  while (out.size() < kMiB) {
    for (const auto& p : pieces) out += p;
  }
  return out;
}

void run(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    std::string kept = vimo::core::escapes::strip(vimo::core::escapes::Policy::Read, input);
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}

void BM_StripColouredShellOutput(benchmark::State& state) {
  static const std::string input = coloured_shell_output();
  run(state, input);
}
BENCHMARK(BM_StripColouredShellOutput);

void BM_StripLongControlSequences(benchmark::State& state) {
  static const std::string input = [] {
    std::string s;
    while (s.size() < kMiB) s += "\x1b[38;2;" + std::string(200, '1') + "m";
    return s;
  }();
  run(state, input);
}
BENCHMARK(BM_StripLongControlSequences);

void BM_StripUnendedTitle(benchmark::State& state) {
  static const std::string input = "\x1b]0;" + std::string(kMiB, 't');
  run(state, input);
}
BENCHMARK(BM_StripUnendedTitle);

void BM_RawCopy(benchmark::State& state) {
  static const std::string input = coloured_shell_output();
  for (auto _ : state) {
    std::string kept(input);
    benchmark::DoNotOptimize(kept.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_RawCopy);

}  // namespace

BENCHMARK_MAIN();
