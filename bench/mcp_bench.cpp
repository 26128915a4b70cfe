// The MCP server's own cost per request line: parse, dispatch, serialise, write; and the
// file-mode event query on a small and on a large event log.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ratio_reporter.hpp"
#include "vimo/mcp/server.hpp"
#include "vimo/mcp/tools.hpp"

namespace {

void respond_to(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto response = vimo::mcp::respond(line);
    benchmark::DoNotOptimize(vimo::json::compact(*response));
  }
}

void BM_Initialize(benchmark::State& state) {
  respond_to(state, R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
}
BENCHMARK(BM_Initialize);

void BM_ToolsList(benchmark::State& state) { respond_to(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"); }
BENCHMARK(BM_ToolsList);

void BM_ToolsCallUnknown(benchmark::State& state) {
  respond_to(state, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nope","arguments":{"a":[1,2,3]}}})");
}
BENCHMARK(BM_ToolsCallUnknown);

// The whole loop over 10 000 lines from a file to /dev/null.
void BM_ServeStdio10k(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < 10000; ++i) input += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"initialize"})" "\n";
  const int in = ::memfd_create("in", 0);
  if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) state.SkipWithError("write");
  const int out = ::open("/dev/null", O_WRONLY);
  for (auto _ : state) {
    ::lseek(in, 0, SEEK_SET);
    vimo::mcp::serve_stdio(in, out);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  ::close(in);
  ::close(out);
}
BENCHMARK(BM_ServeStdio10k)->Unit(benchmark::kMillisecond);

// An event log of about `bytes` bytes under its own storage root; removed at exit.
class EventLog {
 public:
  EventLog(const char* name, size_t bytes) {
    char pattern[] = "/tmp/vimo-mcp-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    storage_ = root_ / name;
    const auto log = storage_ / "events" / "current.ndjson";
    std::filesystem::create_directories(log.parent_path());
    std::ofstream out(log, std::ios::binary);
    std::string line;
    for (size_t written = 0, i = 0; written < bytes; written += line.size(), ++i) {
      line = R"({"actions":[],"body":"the build of target )" + std::to_string(i) +
             R"( finished without errors","id":"2f0c5a8e-4b7d-4c1a-9e3f-)" + std::to_string(100000000000 + i) +
             R"(","read":false,"severity":"info","source":{"kind":"user"},"title":"Build done","ts":"2026-01-02T03:04:05Z","type":"user.broadcast"})"
             "\n";
      out << line;
    }
  }
  ~EventLog() { std::filesystem::remove_all(root_); }
  const std::filesystem::path& storage() const { return storage_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path storage_;
};

// Peak resident size since the last reset, in MiB; the reset makes the peak the current size.
double peak_resident_mib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
  std::fclose(f);
  return kib / 1024;
}
void reset_peak_resident() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// limit 3 in file mode: its cost should follow the answer, not the log.
void events_query(benchmark::State& state, const EventLog& log) {
  ::setenv("VIMO_STORAGE_DEFAULT_ROOT", log.storage().c_str(), 1);
  for (const char* v : {"VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "VIMO_RUNTIME_ID"}) ::unsetenv(v);
  const vimo::json::Value arguments{{"limit", 3}};
  double peak = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    reset_peak_resident();
    const auto result = vimo::mcp::call_tool("vimo_events_query", arguments);
    if (result.is_error) state.SkipWithError(result.text.c_str());
    benchmark::DoNotOptimize(result.text.data());
    peak = std::max(peak, peak_resident_mib());
  }
  state.counters["peak_resident_mib"] = peak;
  state.counters["ms_per_query"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
}

void BM_EventsQueryLimit3Log229kB(benchmark::State& state) {
  static const EventLog log("small", 229 * 1000);
  events_query(state, log);
}
BENCHMARK(BM_EventsQueryLimit3Log229kB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventsQueryLimit3Log229MB(benchmark::State& state) {
  static const EventLog log("large", 229 * 1000 * 1000);
  events_query(state, log);
}
BENCHMARK(BM_EventsQueryLimit3Log229MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A storage root whose one file is a sparse file of `bytes` (it costs no disk); removed at exit.
class SparseStorage {
 public:
  SparseStorage(const char* relative, uint64_t bytes, const std::string& start = "") {
    char pattern[] = "/tmp/vimo-mcp-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    const auto file = root_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << start;
    if (::truncate(file.c_str(), off_t(bytes)) != 0) std::perror("truncate");
  }
  ~SparseStorage() { std::filesystem::remove_all(root_); }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

double resident_mib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
  std::fclose(f);
  return kib / 1024;
}

// One call of `tool` per iteration over the storage root; its time per call, and how far the
// peak resident size rose above the size before the call.
void call_over(benchmark::State& state, const SparseStorage& storage, const char* tool, const std::string& expected) {
  ::setenv("VIMO_STORAGE_DEFAULT_ROOT", storage.root().c_str(), 1);
  for (const char* v : {"VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "VIMO_RUNTIME_ID"}) ::unsetenv(v);
  const vimo::json::Value arguments{{"scope", "user"}};
  double growth = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    reset_peak_resident();
    const double before = resident_mib();
    const auto result = vimo::mcp::call_tool(tool, arguments);
    if (result.text != expected) state.SkipWithError(result.text.c_str());
    growth = std::max(growth, peak_resident_mib() - before);
  }
  state.counters["peak_growth_mib"] = growth;
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  state.counters["ms_per_call"] = took.count() / double(state.iterations());
}

// A memory file over the bound is refused by its size: the same cost for 65 MiB and 1 TiB.
void BM_MemoryReadRefuses65MiB(benchmark::State& state) {
  static const SparseStorage storage("memory/user.md", uint64_t{65} << 20);
  call_over(state, storage, "vimo_memory_read", "file is larger than 64 MiB");
}
BENCHMARK(BM_MemoryReadRefuses65MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemoryReadRefuses1TiB(benchmark::State& state) {
  static const SparseStorage storage("memory/user.md", uint64_t{1} << 40);
  call_over(state, storage, "vimo_memory_read", "file is larger than 64 MiB");
}
BENCHMARK(BM_MemoryReadRefuses1TiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// An event log whose last piece is 256 MiB without a line feed: passed over holding a block.
void BM_EventsQueryEndlessLastLine256MiB(benchmark::State& state) {
  static const std::string event = R"({"type":"before","title":"kept"})" "\n";
  static const SparseStorage storage("events/current.ndjson", event.size() + (uint64_t{256} << 20), event);
  call_over(state, storage, "vimo_events_query", "-  [info   ] before" + std::string(22, ' ') + " kept");
}
BENCHMARK(BM_EventsQueryEndlessLastLine256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vimo::bench::RatioReporter reporter(
      {{"BM_EventsQueryLimit3Log229MB/real_time", "BM_EventsQueryLimit3Log229kB/real_time", 2.0}},
      {{"BM_EventsQueryLimit3Log229MB/real_time", "ms_per_query", 100, "ms"},
       {"BM_EventsQueryLimit3Log229MB/real_time", "peak_resident_mib", 16, "MiB"},
       {"BM_MemoryReadRefuses65MiB/real_time", "ms_per_call", 50, "ms"},
       {"BM_MemoryReadRefuses1TiB/real_time", "ms_per_call", 50, "ms"},
       {"BM_EventsQueryEndlessLastLine256MiB/real_time", "peak_growth_mib", 16, "MiB"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
