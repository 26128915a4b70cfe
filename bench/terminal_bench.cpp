// Parser + grid throughput on generated corpora, against libvterm's screen layer fed the
// same bytes in the same 8 KiB chunks, plus the cost of a full snapshot at 400x120.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vimo/core/grid.hpp"
#include "vimo/core/parser.hpp"
#include "vimo/core/performer.hpp"
#include "vimo/core/session.hpp"
#include "vimo/text.hpp"

#ifdef VIMO_BENCH_LIBVTERM
#include <vterm.h>
#endif

using namespace vimo::core;

namespace {

constexpr uint16_t kCols = 120;
constexpr uint16_t kRows = 40;
// A lower bound: each generator checks the size before it adds a whole piece, so a corpus ends a
// little past 1 MiB and never inside a line or sequence.
constexpr size_t kCorpusBytes = 1 << 20;
constexpr size_t kChunk = session::READ_CHUNK;

std::string utf8(char32_t c) {
  std::string s;
  vimo::text::append_utf8(s, c);
  return s;
}

// The fixed seed gives every run of a build the same bytes. Lines hold 20 to 109 printable
// characters (0x20 to 0x7E), fewer than kCols, so they scroll without wrapping.
std::string ascii_scroll() {
  std::string out;
  std::mt19937 rng(1);
  while (out.size() < kCorpusBytes) {
    size_t len = 20 + rng() % 90;
    for (size_t i = 0; i < len; ++i) out += char(0x20 + rng() % 95);
    out += "\r\n";
  }
  return out;
}

// One colour or reset sequence before every letter, so most bytes go through the parser's escape
// handling and few become cells.
std::string sgr_dense() {
  std::string out;
  std::mt19937 rng(2);
  while (out.size() < kCorpusBytes) {
    switch (rng() % 4) {
      case 0: out += "\x1b[38;5;" + std::to_string(rng() % 256) + "m"; break;
      case 1: out += "\x1b[48;2;" + std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + "m"; break;
      case 2: out += "\x1b[" + std::to_string(30 + rng() % 8) + ";1m"; break;
      default: out += "\x1b[0m"; break;
    }
    out += char('a' + rng() % 26);
    if (rng() % 100 == 0) out += "\r\n";
  }
  return out;
}

std::string cursor_motion() {
  std::string out;
  std::mt19937 rng(3);
  while (out.size() < kCorpusBytes) {
    // Row and column count from 1 in this sequence, hence 1 to 40 and 1 to 120, which keeps each
    // target inside the grid.
    out += "\x1b[" + std::to_string(1 + rng() % kRows) + ";" + std::to_string(1 + rng() % kCols) + "H";
    // Counts down to 0 inclusive, so a jump is followed by 1 to 12 letters.
    for (int i = int(rng() % 12); i >= 0; --i) out += char('A' + rng() % 26);
    if (rng() % 8 == 0) out += "\x1b[K";
  }
  return out;
}

std::string cjk_wide() {
  std::string out;
  std::mt19937 rng(4);
  while (out.size() < kCorpusBytes) {
    // Code points 0x4E00 to 0x9DFF, three bytes and two columns each: 50 fill 100 of the 120
    // columns. A line is 152 bytes, so an 8192-byte chunk ends one byte into a character (53
    // lines, 45 characters, 1 byte) and the decoder must carry it over.
    for (int i = 0; i < 50; ++i) out += utf8(0x4E00 + rng() % 0x5000);
    out += "\r\n";
  }
  return out;
}

std::string combining_marks() {
  std::string out;
  std::mt19937 rng(5);
  static constexpr char32_t bases[] = {U'a', U'e', U'i', U'o', U'u', U'n', U'c', U'q'};
  static constexpr char32_t marks[] = {0x0300, 0x0301, 0x0302, 0x0303, 0x0308, 0x0327};
  while (out.size() < kCorpusBytes) {
    for (int i = 0; i < 60; ++i) out += utf8(bases[rng() % 8]) + utf8(marks[rng() % 6]);
    out += "\r\n";
  }
  return out;
}

// Built once, on the first call. main makes that call while registering, so generation is never
// part of a timed loop.
const std::map<std::string, std::string>& corpora() {
  static const std::map<std::string, std::string> all = {
      {"ascii_scroll", ascii_scroll()}, {"sgr_dense", sgr_dense()},       {"cursor_motion", cursor_motion()},
      {"cjk_wide", cjk_wide()},         {"combining", combining_marks()},
  };
  return all;
}

void vimo_throughput(benchmark::State& state, const std::string& name) {
  const std::string& corpus = corpora().at(name);
  // Grid and parser outlive the iterations: a sequence cut at a chunk's end is completed by the
  // next chunk, and later passes write to a grid that is already filled.
  grid::Grid grid(kCols, kRows);
  parser::Parser parser;
  std::vector<performer::PerformerEvent> events;
  for (auto _ : state) {
    for (size_t pos = 0; pos < corpus.size(); pos += kChunk) {
      // Keeps the vector's capacity, so events don't pile up over the run.
      events.clear();
      performer::GridPerformer performer(grid, events);
      parser.advance(performer, std::string_view(corpus).substr(pos, kChunk));
    }
    benchmark::DoNotOptimize(grid.row_data(0));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus.size()));
}

#ifdef VIMO_BENCH_LIBVTERM
// A scrollback of the same size as ours, so both sides keep the lines that leave the top.
struct VtermScrollback {
  std::vector<std::vector<VTermScreenCell>> lines = std::vector<std::vector<VTermScreenCell>>(grid::Grid::scrollback_limit);
  size_t next = 0;
};

int push_line(int cols, const VTermScreenCell* cells, void* user) {
  auto* sb = static_cast<VtermScrollback*>(user);
  // Copies the row, since the cells are only lent for the call; a slot used before reuses its
  // storage.
  sb->lines[sb->next].assign(cells, cells + cols);
  // Wraps to 0 after the last slot, so the oldest line is the next one overwritten.
  sb->next = (sb->next + 1) % sb->lines.size();
  return 1;
}

void libvterm_throughput(benchmark::State& state, const std::string& name) {
  const std::string& corpus = corpora().at(name);
  // Rows come first here, while Grid takes columns first.
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VtermScrollback scrollback;
  VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = push_line;
  // libvterm keeps both pointers, so callbacks and scrollback must live until the last write to
  // vt.
  vterm_screen_set_callbacks(screen, &callbacks, &scrollback);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    for (size_t pos = 0; pos < corpus.size(); pos += kChunk) {
      size_t n = std::min(kChunk, corpus.size() - pos);
      vterm_input_write(vt, corpus.data() + pos, n);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(corpus.size()));
  vterm_free(vt);
}
#endif

void snapshot_full_400x120(benchmark::State& state) {
  grid::Grid grid(400, 120);
  const size_t cells = size_t(grid.cols) * grid.rows;
  // Cell 401 lands in row 1, column 1 and gets 'l' (401 % 26 = 11).
  for (size_t i = 0; i < cells; ++i) grid.row_data(uint16_t(i / grid.cols))[i % grid.cols].ch = U'a' + i % 26;
  for (auto _ : state) {
    session::GridSnapshot snap = session::full_snapshot(grid);
    benchmark::DoNotOptimize(snap.cells.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(cells * sizeof(grid::Cell)));
}
BENCHMARK(snapshot_full_400x120);

// Collects MB/s per corpus so the two columns can be printed side by side at the end.
class ColumnsReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::map<std::string, double>> rates;  // corpus -> side -> bytes/s

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      std::string name = run.benchmark_name();
      size_t slash = name.find('/');
      // Names without a slash, such as the snapshot benchmark's, have no side to compare.
      if (slash == std::string::npos) continue;
      auto it = run.counters.find("bytes_per_second");
      // "vimo/cjk_wide" is stored as rates["cjk_wide"]["vimo"].
      if (it != run.counters.end()) rates[name.substr(slash + 1)][name.substr(0, slash)] = it->second;
    }
  }

  void print_columns() const {
    std::printf("\n%-16s %14s %14s %8s\n", "corpus", "vimo MB/s", "libvterm MB/s", "ratio");
    for (const auto& [corpus, sides] : rates) {
      auto get = [&](const char* side) {
        auto it = sides.find(side);
        return it == sides.end() ? 0.0 : it->second / 1e6;
      };
      double ours = get("vimo"), theirs = get("libvterm");
      // A side that did not run reads as 0, so this also guards the division.
      if (theirs > 0) {
        std::printf("%-16s %14.1f %14.1f %7.2fx\n", corpus.c_str(), ours, theirs, ours / theirs);
      } else {
        std::printf("%-16s %14.1f %14s %8s\n", corpus.c_str(), ours, "n/a", "-");
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, corpus] : corpora()) {
    benchmark::RegisterBenchmark(("vimo/" + name).c_str(), vimo_throughput, name);
#ifdef VIMO_BENCH_LIBVTERM
    benchmark::RegisterBenchmark(("libvterm/" + name).c_str(), libvterm_throughput, name);
#endif
  }
  benchmark::Initialize(&argc, argv);
  ColumnsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, which fills the rates through ReportRuns.
  reporter.print_columns();
  benchmark::Shutdown();
  return 0;
}
