// Cost of one console frame (what each 120 ms cycle draws): unchanged frames should write
// nothing and cost well under a millisecond, even over a large transcript. Against a real
// vimod: a refresh (reload and frame) with a session of a 4 MiB transcript selected, next to
// the same with a small session selected, and a 100 kB paste into the prompt.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/socket.h>

#include <thread>

#include "bench_daemon.hpp"
#include "ratio_reporter.hpp"
#include "transcript_fixture.hpp"
#include "vimo/tui/app/draw.hpp"
#include "vimo/tui/app/loop.hpp"
#include "vimo/tui/app/reload.hpp"
#include "vimo/tui/toolkit/ansi.hpp"

namespace {

using namespace vimo::cli::tui::toolkit;
using namespace vimo::cli::tui::model;
using namespace vimo::cli::tui::app;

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

// A daemon with two idle sessions: one whose last 500 chunks hold about 4 MiB, one that
// printed a line.
struct Bed {
  vimo::bench::Daemon daemon;
  std::string large = spawn("head -c 6291456 /dev/zero | tr '\\0' x | fold -w 199; exec cat");
  std::string small = spawn("echo small session; exec cat");

  Bed() {
    wait_recorded(large);
    wait_recorded(small);
  }

  std::string spawn(const std::string& command) {
    const auto data = daemon.call("session.spawn", {{"engine", "shell"}, {"command", command}, {"cols", 200}, {"rows", 60}});
    return data["session"]["id"].get<std::string>();
  }

  // Until the newest cursor has not moved for half a second.
  void wait_recorded(const std::string& id) {
    int64_t last = -1;
    for (int stable = 0; stable < 5;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const int64_t cursor = daemon.call("transcript.tail", {{"target", id}, {"limit", 1}})["cursor"].get<int64_t>();
      stable = cursor == last ? stable + 1 : 0;
      last = cursor;
    }
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

// One refresh as the loop makes it when it is due: the reload, then the frame.
void refresh_loop(benchmark::State& st, const std::string& target) {
  auto app = make_app();
  app->page = Page::Mux;
  reload(*app);
  for (size_t i = 0; i < app->state.rows.size(); ++i)
    if (app->state.rows[i].target == target) app->state.selected = i;
  TestBackend backend(200, 60);
  Terminal term(backend);
  DrawCache cache;
  reload(*app);
  term.draw([&](Frame& f) { draw(f, *app, cache); });
  for (auto _ : st) {
    reload(*app);
    term.draw([&](Frame& f) { draw(f, *app, cache); });
    backend.take();
  }
  st.counters["transcript_bytes"] = double(app->transcript.size());
}

void BM_ConsoleRefresh_Transcript4MiB(benchmark::State& st) { refresh_loop(st, bed().large); }
void BM_ConsoleRefresh_SmallSession(benchmark::State& st) { refresh_loop(st, bed().small); }
BENCHMARK(BM_ConsoleRefresh_SmallSession)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConsoleRefresh_Transcript4MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// 100 kB pasted into the prompt, then Ctrl+C: from the first byte to the loop's end, the
// paste in the prompt and drawn.
void BM_Paste100kB(benchmark::State& st) {
  std::string paste;
  while (paste.size() < 100000) paste += "abcdefghij klmnopqrstuvwxyz 0123456789 ";
  paste.resize(100000);
  bed();  // the client's paths follow the daemon's root
  auto app = make_app();
  double seconds = 0;
  for (auto _ : st) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    app->state.input.clear();
    app->last_refresh = app->now();
    TestBackend backend(200, 60);
    Terminal term(backend);
    TerminalKeys keys(sv[0]);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] { vimo::io::write_all(sv[1], paste + "\x03"); });
    run_cycles(term, keys, *app);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    ::close(sv[0]);
    ::close(sv[1]);
    if (app->state.input != paste) st.SkipWithError("the paste did not arrive whole");
  }
  st.counters["seconds_per_paste"] = seconds / double(st.iterations());
}
BENCHMARK(BM_Paste100kB)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vimo::bench::RatioReporter reporter(
      {{"BM_ConsoleRefresh_Transcript4MiB/real_time", "BM_ConsoleRefresh_SmallSession/real_time", 2.0}},
      {{"BM_Paste100kB/iterations:5/real_time", "seconds_per_paste", 0.5, "s"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
