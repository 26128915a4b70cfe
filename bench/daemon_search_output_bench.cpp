// How far behind a printing session's output is stored while two clients search a store of a
// few hundred MB over and over, for text it does not hold: the largest gap between two stored
// chunks of the session's output, the log's peak and the searches' own time. The store is
// built by direct inserts before the daemon starts.
//
// VIMO_BENCH_SMOKE=1 (scripts/bench --smoke) builds a small store and shortens the window.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.hpp"
#include "ratio_reporter.hpp"
#include "transcript_fixture.hpp"
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/runtime/db/sqlite.hpp"
#include "vimo/timefmt.hpp"

namespace {

namespace fs = std::filesystem;
namespace db = vimo::runtime::db;
using Clock = std::chrono::steady_clock;

// Unset, empty and "0" all mean a full run; any other value selects the smoke run.
bool smoke() {
  const char* v = std::getenv("VIMO_BENCH_SMOKE");
  return v && *v && std::string(v) != "0";
}

uintmax_t store_bytes() { return uintmax_t(smoke() ? 16 : 300) << 20; }
std::chrono::seconds window() { return std::chrono::seconds(smoke() ? 3 : 30); }

// Agent output in chunks of 8 KiB, until the store's file holds `bytes`.
void build_store(const fs::path& file, uintmax_t bytes) {
  // The caller passes the path that Daemon derives from the same root, so the daemon started later
  // opens this very store.
  fs::create_directories(file.parent_path());
  db::RuntimeDb store = db::RuntimeDb::open(file);
  db::SessionRecord old;
  old.id = "old";
  old.kind = "shell";
  old.title = "old";
  old.status = "stopped";
  old.command = "true";
  old.created_at = old.updated_at = vimo::timefmt::store_now();
  store.insert_session(old);
  const std::string& text = bench_transcript();
  size_t at = 0;
  // The write-ahead log is counted as well, since committed chunks can sit there before they reach
  // the main file.
  for (std::error_code ec; fs::file_size(file, ec) + fs::file_size(file.string() + "-wal", ec) < bytes;) {
    std::vector<std::string_view> chunks;
    // The remainder keeps the offset below size - 8192, so each view is a full 8192 bytes; the
    // transcript must be longer than that. One batch is 500 * 8192 = 4,096,000 bytes, and the size
    // is checked only between batches, so the store may end up that much over its target.
    for (int i = 0; i < 500; ++i, at = (at + 8192) % (text.size() - 8192))
      chunks.push_back(std::string_view(text).substr(at, 8192));
    store.append_transcripts("old", "stdout", chunks);
  }
}

int64_t ms_of(const std::string& created_at) {
  // A time that cannot be parsed counts as 0, the start of the epoch.
  return vimo::timefmt::parse_rfc3339_nanos(created_at).value_or(0) / 1000000;
}

void BM_OutputWhileTwoClientsSearchALargeStore(benchmark::State& state) {
  const fs::path root = vimo::bench::make_temp_root();
  const fs::path file = root / "rt" / "profiles" / "bench" / "runtime.sqlite";
  build_store(file, store_bytes());
  std::error_code size_ec;
  state.counters["store_mib"] = double(fs::file_size(file, size_ec)) / double(1 << 20);
  // Given an existing root, the daemon leaves it in place when it stops, so the store can still be
  // read below. The pointer lets it be stopped before that.
  auto daemon = std::make_unique<vimo::bench::Daemon>(root);

  // As nothing matches, the limit of 5 can never end a search early.
  const std::string search = vimo::bench::request("transcript.search", {{"query", "text no chunk holds"}, {"limit", 5}});
  std::atomic<bool> done{false};
  std::atomic<size_t> searches{0};
  std::atomic<double> search_ms{0};
  std::vector<std::thread> searchers;
  for (int i = 0; i < 2; ++i)
    searchers.emplace_back([&] {
      while (!done) {
        const auto begin = Clock::now();
        // The result is ignored, so a search that fails or runs into its 120 s deadline still
        // counts in the number and in the mean.
        vimo::bench::round_trip(daemon->socket, search, {Clock::now() + std::chrono::seconds(120), nullptr});
        search_ms.fetch_add(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        ++searches;
      }
    });
  // Gives the searches time to get going, so that the session starts under load.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Prints 300,000 characters and a line end, then sleeps 0.1 s, over and over. Pauses of about
  // that length are therefore normal in the stored output.
  const std::string id =
      daemon->call("session.spawn", {{"engine", "shell"},
                                     {"command", "stty -opost; while :; do head -c 300000 /dev/zero | tr '\\0' x; "
                                                 "echo; sleep 0.1; done"}})["session"]["id"];
  // Wall-clock time in milliseconds, because it is compared with the created_at of the stored
  // chunks; the steady clock has no relation to those.
  const int64_t began = vimo::timefmt::now().time_since_epoch().count() / 1000000;
  uintmax_t log_peak = 0;
  for (auto _ : state) {
    const auto end = Clock::now() + window();
    while (Clock::now() < end) {
      std::error_code ec;
      log_peak = std::max(log_peak, fs::file_size(file.string() + "-wal", ec));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Taken before the searchers are joined, since a search still under way can hold up the join and
  // that wait is no part of the window.
  const int64_t ended = vimo::timefmt::now().time_since_epoch().count() / 1000000;
  done = true;
  for (auto& s : searchers) s.join();
  // Waits until the daemon has exited, so the store no longer changes while it is read.
  daemon.reset();

  auto conn = db::sqlite::Connection::open(file.string(), SQLITE_OPEN_READONLY);
  auto rows = conn.prepare(
      "SELECT created_at FROM transcript_chunks WHERE session_id = ?1 AND stream = 'stdout' ORDER BY id");
  rows.bind_text(1, id);
  // Starting from the window's beginning makes a late first chunk count as a gap.
  int64_t last = began, gap = 0;
  while (rows.step()) {
    const int64_t at = ms_of(rows.text(0));
    if (at > ended) break;
    gap = std::max(gap, at - last);
    last = at;
  }
  // Counts the silence after the last chunk too. With a window from 0 to 3000 and chunks at 100,
  // 250 and 900, the loop finds 650 and this line raises it to 2100. With no chunk at all the gap
  // is the whole window.
  gap = std::max(gap, ended - last);
  state.counters["output_gap_max_ms"] = double(gap);
  state.counters["log_peak_mib"] = double(log_peak) / double(1 << 20);
  state.counters["searches"] = double(searches.load());
  state.counters["search_mean_ms"] = searches ? search_ms / double(searches.load()) : 0;
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

// The single iteration is one whole window. It also puts "/iterations:1" into the name, which the
// goal in main must repeat exactly.
BENCHMARK(BM_OutputWhileTwoClientsSearchALargeStore)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  vimo::bench::RatioReporter reporter(
      {}, {{"BM_OutputWhileTwoClientsSearchALargeStore/iterations:1/real_time", "output_gap_max_ms", 2000.0, "ms"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
