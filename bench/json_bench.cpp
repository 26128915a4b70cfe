// The strict reader against nlohmann's own parser on a body of typical daemon replies.
#include <benchmark/benchmark.h>

#include <string>

#include "vimo/json.hpp"

namespace {

// About 16 MiB: an events.list-like reply holding many event and session records.
const std::string& body() {
  // Built once, on the first call, and then shared: both benchmarks parse the same bytes, and
  // since each calls body() ahead of its loop, the build stays out of the timings.
  static const std::string text = [] {
    nlohmann::json events = nlohmann::json::array();
    std::string out;
    size_t i = 0;
    while (true) {
      nlohmann::json e = {
          {"id", i},
          {"kind", "session.spawned"},
          {"subject_id", "5f0c1a2e-8d3b-4a6f-9e21-0b7c4d5e6f70"},
          {"message", "spawned shell session \"build \\u00e9\" in /Users/u1/src/project"},
          {"payload",
           {{"id", "5f0c1a2e-8d3b-4a6f-9e21-0b7c4d5e6f70"},
            {"args", {"-l", "-c", "make -j8 && ./run --flag=1"}},
            {"grid_row", 0},
            {"grid_col", static_cast<int>(i % 4)},
            {"pid", 40000 + i},
            {"exit_code", nullptr},
            {"status", "running"},
            {"created_at", "2026-03-01T09:30:12.482113+00:00"}}},
          {"created_at", "2026-03-01T09:30:12.482113+00:00"}};
      events.push_back(std::move(e));
      ++i;
      // dump() serialises the whole array again, so the size is checked only once per 1024 events.
      // Each pass overwrites out with a complete document; the last one, the first to reach 16 <<
      // 20 = 16,777,216 bytes, is kept and may overshoot by up to a batch.
      if (i % 1024 == 0) {
        out = nlohmann::json{{"cursor", i}, {"events", events}}.dump();
        if (out.size() >= 16u << 20) break;
      }
    }
    return out;
  }();
  return text;
}

void BM_StrictReader(benchmark::State& state) {
  const std::string& text = body();
  // The parsed tree is a temporary, so every timed pass also pays for freeing it.
  for (auto _ : state) benchmark::DoNotOptimize(vimo::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParser(benchmark::State& state) {
  const std::string& text = body();
  // Frees its tree inside the loop as well, which keeps the two rates comparable.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_StrictReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParser)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
