// Session target resolution over a large board: the pure matching part, after the store listing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vimo/runtime/target.hpp"

namespace {

using vimo::runtime::TargetCandidate;

std::vector<TargetCandidate> board(int64_t n) {
  std::vector<TargetCandidate> sessions;
  for (int64_t i = 0; i < n; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "%08llx-0000-4000-8000-000000000000", static_cast<unsigned long long>(i));
    sessions.push_back({id, "Worker session number " + std::to_string(i) + " \u00fcber build", i / 4 + 1, i % 4 + 1});
  }
  return sessions;
}

// Rule 3 with one match: every title is lower-cased.
void BM_ResolveByTitle(benchmark::State& state) {
  const auto sessions = board(state.range(0));
  const std::string target = "NUMBER " + std::to_string(state.range(0) / 2) + " \u00dcBER";
  for (auto _ : state) benchmark::DoNotOptimize(vimo::runtime::resolve_target(sessions, target));
}
BENCHMARK(BM_ResolveByTitle)->Arg(1000)->Arg(10000);

// Rule 2: a grid position near the end of the list.
void BM_ResolveByGrid(benchmark::State& state) {
  const auto sessions = board(state.range(0));
  const std::string target = "[" + std::to_string(state.range(0) / 4) + ", 2]";
  for (auto _ : state) benchmark::DoNotOptimize(vimo::runtime::resolve_target(sessions, target));
}
BENCHMARK(BM_ResolveByGrid)->Arg(1000)->Arg(10000);

}  // namespace
