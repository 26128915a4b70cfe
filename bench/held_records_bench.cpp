// How long a starting daemon takes to store the final records the last one spooled: 40,000
// records (each session's status, its event and a typed chunk) on a real store file.
//
//   build/bench/held_records_bench
//
// Figure: the time of one apply (the goal: well under a second; the start-up waits for it).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "held_records.hpp"
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/timefmt.hpp"

namespace {

namespace fs = std::filesystem;
using vimo::runtime::db::RuntimeDb;
namespace daemon = vimo::runtime::daemon;

constexpr int kSessions = 40000 / 3 + 1;

fs::path new_dir() {
  std::string tmpl = (fs::temp_directory_path() / "vimo-held-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void BM_ApplySpooled40000Records(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = new_dir();
    const fs::path db_path = dir / "runtime.sqlite";
    std::vector<vimo::json::Value> records;
    {
      RuntimeDb db = RuntimeDb::open(db_path);
      for (int i = 0; i < kSessions; ++i) {
        vimo::runtime::db::SessionRecord s;
        s.id = "s" + std::to_string(i);
        s.title = s.id;
        s.kind = "shell";
        s.status = "running";
        s.command = "sleep";
        s.created_at = s.updated_at = vimo::timefmt::store_now();
        db.insert_session(s);
        const auto at = vimo::timefmt::now();
        records.push_back(daemon::held_status(s.id, "stopped", std::nullopt, at).held);
        records.push_back(daemon::held_event(s.id, "session.stopped", "stopped", {{"signal", 15}}, at).held);
        records.push_back(daemon::held_chunk(s.id, "stdin", "typed " + std::to_string(i), vimo::timefmt::now()).held);
      }
    }
    records.resize(40000);
    const fs::path spool = daemon::held_records_file(dir);
    daemon::spool_held_records(spool, records);
    state.ResumeTiming();

    daemon::apply_held_records(db_path, spool);

    state.PauseTiming();
    if (fs::exists(spool)) state.SkipWithError("the spool was not applied");
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplySpooled40000Records)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
