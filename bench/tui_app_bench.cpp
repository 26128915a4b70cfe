// Cost of one console frame (what each 120 ms cycle draws): unchanged frames should write
// nothing and cost well under a millisecond, even over a large transcript.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include "transcript_fixture.hpp"
#include "vimo/tui/app/draw.hpp"

namespace {

using namespace vimo::toolkit;
using namespace vimo::cli::tui;

std::unique_ptr<TuiApp> make_app() {
  ::setenv("HOME", "/tmp", 0);
  return std::make_unique<TuiApp>("bench", vimo::runtime::client::RuntimeClient::create("bench"));
}

void rows(TuiApp& app, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    TuiRow r;
    r.id = "session:" + std::to_string(i);
    r.title = "session number " + std::to_string(i);
    r.status = i % 3 ? "running" : "exited";
    r.target = "0123456789abcdef-" + std::to_string(i);
    r.project = "/work/project";
    app.state.rows.push_back(r);
  }
}

void frame_loop(benchmark::State& st, TuiApp& app) {
  TestBackend backend(200, 60);
  Terminal term(backend);
  DrawCache cache;
  term.draw([&](Frame& f) { draw(f, app, cache); });
  size_t bytes = 0;
  for (auto _ : st) {
    bytes += term.draw([&](Frame& f) { draw(f, app, cache); });
    backend.take();
  }
  st.counters["bytes_per_frame"] = double(bytes) / double(st.iterations());
}

void BM_ConsoleFrame_Mux_4MiB_200x60(benchmark::State& st) {
  auto app = make_app();
  app->page = Page::Mux;
  app->transcript = bench_transcript();
  rows(*app, 20);
  frame_loop(st, *app);
}
BENCHMARK(BM_ConsoleFrame_Mux_4MiB_200x60)->Unit(benchmark::kMicrosecond);

void BM_ConsoleFrame_Work_500Rows_200x60(benchmark::State& st) {
  auto app = make_app();
  rows(*app, 500);
  app->state.selected = 250;
  frame_loop(st, *app);
}
BENCHMARK(BM_ConsoleFrame_Work_500Rows_200x60)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
