// The store's hot paths on real files: every PTY output chunk is one autocommit append on the
// session's recorder connection, and "transcript.search" scans every chunk on the daemon's
// event-loop thread.
//
//   build/bench/store_bench [--benchmark_filter=...]
//
// Figures: items_per_second (chunks appended or searches run), failures (appends that failed,
// e.g. on the busy time-out; the goal is 0), and for appends the total of all writers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <vector>
#include <string>

#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/timefmt.hpp"

namespace {

using vimo::runtime::db::RuntimeDb;
using vimo::runtime::db::SessionRecord;

const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vimo-store-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

struct RemoveBenchDir {
  ~RemoveBenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(bench_dir(), ec);
  }
} remove_bench_dir;

SessionRecord session(const std::string& id) {
  SessionRecord s;
  s.id = id;
  s.title = id;
  s.kind = "pty";
  s.status = "running";
  s.command = "/bin/zsh";
  s.created_at = s.updated_at = vimo::timefmt::store_now();
  return s;
}

std::string output_chunk(size_t size, int seed) {
  std::string chunk;
  chunk.reserve(size);
  for (size_t i = 0; chunk.size() < size; ++i) {
    chunk += "line " + std::to_string(seed) + ":" + std::to_string(i) + " some terminal output\r\n";
  }
  chunk.resize(size);
  return chunk;
}

// Each run (1, 4 or 8 writers) gets a fresh file; each writer has its own connection and its
// own session, like the daemon's recorder threads.
void BM_AppendTranscript(benchmark::State& state) {
  static std::mutex open_mutex;
  std::optional<RuntimeDb> db;
  std::string session_id;
  {
    std::lock_guard lock(open_mutex);
    const auto path = bench_dir() / ("append-" + std::to_string(state.threads()) + "-" +
                                     std::to_string(state.max_iterations) + ".sqlite");
    db.emplace(RuntimeDb::open(path));
    session_id = "writer-" + std::to_string(state.thread_index()) + "-" + vimo::timefmt::store_now();
    db->insert_session(session(session_id));
  }
  const std::string chunk = output_chunk(8 * 1024, state.thread_index());
  int64_t failures = 0;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(db->append_transcript(session_id, "stdout", chunk));
    } catch (const vimo::Error&) {
      ++failures;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chunk.size()));
  state.counters["failures"] = benchmark::Counter(static_cast<double>(failures));
}
BENCHMARK(BM_AppendTranscript)->Threads(1)->Threads(4)->Threads(8)->Iterations(1500)->UseRealTime();

// The recorder's pattern: batches of 16 chunks of random words (so that the chunk index takes
// them in random order), one transaction each, into a fresh file that grows to 50 MiB.
std::string word_chunk(std::mt19937& rng, size_t size) {
  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "render", "buffer", "socket", "thread", "0x1f", "42"};
  std::string chunk;
  while (chunk.size() < size) {
    chunk += words[rng() % 10];
    chunk += rng() % 8 ? " " : "\r\n";
  }
  chunk.resize(size);
  return chunk;
}

void BM_RecorderBatches(benchmark::State& state) {
  const size_t chunk_size = size_t(state.range(0));
  const auto path = bench_dir() / ("recorder-" + std::to_string(chunk_size) + ".sqlite");
  std::optional<RuntimeDb> db;
  db.emplace(RuntimeDb::open(path));
  db->limit_page_cache(512);  // the recorder's
  db->insert_session(session("recorder"));
  std::mt19937 rng(11);
  std::vector<std::string> chunks(16);
  std::vector<std::string_view> views(16);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < chunks.size(); ++i) views[i] = chunks[i] = word_chunk(rng, chunk_size);
    state.ResumeTiming();
    db->append_transcripts("recorder", "stdout", views);
  }
  state.SetItemsProcessed(state.iterations() * 16);
  state.SetBytesProcessed(state.iterations() * 16 * static_cast<int64_t>(chunk_size));
  db.reset();
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ec);
}
BENCHMARK(BM_RecorderBatches)->Arg(1024)->Arg(2048)->Arg(4096)->Arg(8192)->Iterations(1600)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100k chunks of about 200 bytes over 20 sessions; one chunk in 1000 holds the needle.
RuntimeDb& search_db() {
  static RuntimeDb db = [] {
    RuntimeDb d = RuntimeDb::open(bench_dir() / "search.sqlite");
    for (int s = 0; s < 20; ++s) d.insert_session(session("s" + std::to_string(s)));
    for (int i = 0; i < 100000; ++i) {
      std::string chunk = output_chunk(200, i);
      if (i % 1000 == 0) chunk.replace(100, 6, "NEEDLE");
      d.append_transcript("s" + std::to_string(i % 20), "stdout", chunk);
    }
    return d;
  }();
  return db;
}

void BM_SearchTranscripts(benchmark::State& state, const char* query, int64_t limit) {
  RuntimeDb& db = search_db();
  size_t hits = 0;
  for (auto _ : state) hits = db.search_transcripts(query, limit).size();
  state.SetItemsProcessed(state.iterations());
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK_CAPTURE(BM_SearchTranscripts, rare_limit_50, "needle", 50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchTranscripts, absent_full_scan, "no such text", 50)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchTranscripts, common_limit_50, "output", 50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
