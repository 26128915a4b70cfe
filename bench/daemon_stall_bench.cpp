// "runtime.status" p50 and p99 against a real vimod while something slow runs, beside the idle
// figure: a send to a program that reads nothing, one to a program that reads 1 KiB a second, a
// soft kill of a program that ignores SIGHUP and SIGTERM, the shutdown of 300 sessions (in a
// daemon of its own), four consoles tailing 8 MB, 100 stalled 16 MiB frames and 300 silent
// connections, a workflow stop of 80 phases, dispatch acceptances over a record of 10,000
// sessions and over none (with the acceptances' own figures), a busy store (floods, searches and
// notifications, with the notifications' own figures), and a screen of distinct clusters read
// every 20 ms (with another session's reads). Each status waits at most until the
// window ends; one that got no answer by then
// counts with the time it waited. Also the 8 MB tail reply's own time, an idle daemon's
// memory before and after it, and statuses while a spawn waits on a working directory under a
// FUSE mount that never answers (run as root; skipped otherwise). Also "session.read" of an
// ended session of 192 MiB against one of 1 MiB, with status meanwhile, and a page from inside
// 20 MB of sequences against plain text.
//
// VIMO_BENCH_SMOKE=1 (scripts/bench --smoke) shortens every window and shrinks the shutdown.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_daemon.hpp"
#include "ratio_reporter.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/db/runtime_db.hpp"

namespace {

namespace fs = std::filesystem;
namespace protocol = vimo::runtime::protocol;
using Clock = std::chrono::steady_clock;

bool smoke() {
  const char* v = std::getenv("VIMO_BENCH_SMOKE");
  return v && *v && std::string(v) != "0";
}

std::chrono::milliseconds window() { return std::chrono::milliseconds(smoke() ? 300 : 3000); }
int shutdown_sessions() { return smoke() ? 10 : 300; }

constexpr int kTailChunks = 500;

protocol::Deadline in(std::chrono::milliseconds ms) { return {Clock::now() + ms, nullptr}; }

// Terminal output that doubles in JSON: colour sequences and line ends around a 3-byte character.
std::string terminal_chunk() {
  const std::string unit = "\x1b[1m\x1b[32m\xe2\x9c\x93\x1b[0m\r\n";
  std::string chunk;
  while (chunk.size() + unit.size() <= 8192) chunk += unit;
  chunk.append(8192 - chunk.size(), '.');
  return chunk;
}

struct Bed {
  vimo::bench::Daemon daemon;
  std::string tail_target;  // a session with 500 chunks of 8 KiB in its transcript

  Bed() {
    tail_target = spawn("stty raw -echo; echo typed-in-raw; exec cat >/dev/null").first;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // raw before 8 KiB are typed
    const std::string chunk = terminal_chunk();
    for (int i = 0; i < kTailChunks; ++i)
      daemon.call("session.send", {{"target", tail_target}, {"message", chunk}, {"enter", false}});
  }

  // The session id and its program's pid.
  std::pair<std::string, pid_t> spawn(const std::string& command) {
    const auto data = daemon.call("session.spawn", {{"engine", "shell"}, {"command", command}});
    return {data["session"]["id"].get<std::string>(), data["session"]["pid"].get<pid_t>()};
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

double percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))];
}

// Status samples until the window ends (or `until` says stop), each bounded by the window, as
// the counters named `prefix` and the figure.
void sample_status_as(benchmark::State& state, const std::string& prefix, const fs::path& socket,
                      const std::function<bool()>& until = {}) {
  const std::string status = vimo::bench::request("runtime.status");
  std::vector<double> ms;
  int unanswered = 0;
  const auto end = Clock::now() + window();
  while (Clock::now() < end && !(until && until())) {
    const auto begin = Clock::now();
    if (!vimo::bench::round_trip(socket, status, protocol::Deadline{end, nullptr})) ++unanswered;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  state.counters[prefix + "p50_ms"] = percentile(ms, 0.50);
  state.counters[prefix + "p99_ms"] = percentile(ms, 0.99);
  state.counters[prefix + "max_ms"] = percentile(ms, 1.0);
  state.counters[prefix + "samples"] = double(ms.size());
  state.counters[prefix + "unanswered"] = unanswered;
}

void sample_status(benchmark::State& state, const fs::path& socket, const std::function<bool()>& until = {}) {
  for (auto _ : state) sample_status_as(state, "", socket, until);
}

// A thread that repeats `step` until stopped, joined by the destructor.
class Repeating {
 public:
  explicit Repeating(std::function<void()> step)
      : thread_([this, step = std::move(step)] {
          while (!stop_) step();
        }) {}
  ~Repeating() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void kill_program(pid_t pid) { ::kill(pid, SIGKILL); }

void BM_StatusIdle(benchmark::State& state) { sample_status(state, bed().daemon.socket); }

// Status while 120 kB are typed into a raw terminal whose `program` reads slowly or not at all.
void sample_status_during_send(benchmark::State& state, const std::string& program) {
  const auto [id, pid] = bed().spawn(program);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::thread sender([&, id = id] {
    vimo::bench::round_trip(bed().daemon.socket,
                            vimo::bench::request("session.send", {{"target", id}, {"message", std::string(120000, 'x')}}),
                            in(std::chrono::seconds(30)));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sample_status(state, bed().daemon.socket);
  kill_program(pid);  // ends the send at once, whatever the daemon does with it
  sender.join();
}

void BM_StatusDuringSendToNonReader(benchmark::State& state) {
  sample_status_during_send(state, "stty raw -echo; exec sleep 100000");
}

// A program that takes 1 KiB a second.
void BM_StatusDuringSendToSlowReader(benchmark::State& state) {
  sample_status_during_send(state,
                            "stty raw -echo; while :; do dd bs=1024 count=1 of=/dev/null status=none; sleep 1; done");
}

// Soft kills, one after another, of programs that ignore SIGHUP and SIGTERM.
void BM_StatusDuringKillOfIgnoringProgram(benchmark::State& state) {
  Repeating killer([] {
    const auto [id, pid] = bed().spawn("trap '' HUP TERM; exec sleep 100000");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the trap is set
    vimo::bench::round_trip(bed().daemon.socket, vimo::bench::request("session.kill", {{"target", id}}),
                            in(std::chrono::seconds(10)));
    kill_program(pid);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  sample_status(state, bed().daemon.socket);
}

// Half the sessions of the shutdown and the workflow stop ignore SIGHUP and SIGTERM.
std::string deaf_every_other(int i) { return i % 2 ? "trap '' HUP TERM; exec sleep 100000" : "exec sleep 100000"; }

// "daemon.shutdown" of a daemon of its own with 300 sessions; statuses until its reply.
void BM_StatusDuringShutdownOf300(benchmark::State& state) {
  auto own = std::make_unique<vimo::bench::Daemon>();
  for (int i = 0; i < shutdown_sessions(); ++i)
    own->call("session.spawn", {{"engine", "shell"}, {"command", deaf_every_other(i)}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the traps are set
  std::atomic<bool> replied{false};
  double reply_ms = 0;
  std::thread stopper([&] {
    const auto begin = Clock::now();
    vimo::bench::round_trip(own->socket, vimo::bench::request("daemon.shutdown", vimo::json::Value::object()),
                            in(std::chrono::seconds(60)));
    reply_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    replied = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sample_status(state, own->socket, [&] { return replied.load(); });
  stopper.join();
  state.counters["shutdown_reply_ms"] = reply_ms;
  own.reset();
}

// "workflow.stop" of a wave dispatch run of 80 phases, half of them deaf to the polite signals,
// in a daemon of its own: the reply's time, and statuses until it.
void BM_WorkflowStopOf80Phases(benchmark::State& state) {
  auto own = std::make_unique<vimo::bench::Daemon>();
  std::string workers;
  for (int i = 0; i < (smoke() ? 8 : 80); ++i) {
    const auto data = own->call("session.spawn", {{"engine", "shell"}, {"command", deaf_every_other(i)}});
    workers += (workers.empty() ? "" : ",") + data["session"]["id"].get<std::string>();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the traps are set
  {
    vimo::runtime::db::RuntimeDb db = vimo::runtime::db::RuntimeDb::open(own->db);
    vimo::runtime::db::WorkflowRecord run;
    run.id = "bench-run";
    run.kind = "dispatch";
    run.feature = "bench";
    run.task = "bench";
    run.mode = "wave";
    run.state = "dispatching";
    run.worker_session_id = workers;
    run.created_at = run.updated_at = "2026-01-01T00:00:00.000000Z";
    db.insert_workflow(run);
  }
  std::atomic<bool> replied{false};
  double reply_ms = 0;
  std::thread stopper([&] {
    const auto begin = Clock::now();
    vimo::bench::round_trip(own->socket, vimo::bench::request("workflow.stop", {{"run_id", "bench-run"}}),
                            in(std::chrono::seconds(60)));
    reply_ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    replied = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sample_status(state, own->socket, [&] { return replied.load(); });
  stopper.join();
  state.counters["stop_reply_ms"] = reply_ms;
  own.reset();
}

// Dispatch acceptances that start one phase each, in a daemon of its own: of runs with an empty
// record, then of runs whose record holds 10,000 phase sessions of earlier acceptances. The
// reply's time of each kind (accept_empty_*, accept_long_*, and the difference of their
// medians), and statuses timed during each kind (status_empty_*, then the usual counters for
// the long records).
void BM_AcceptOverALongRecord(benchmark::State& state) {
  auto own = std::make_unique<vimo::bench::Daemon>();
  const fs::path project = own->root / "proj";
  const int runs = smoke() ? 3 : 15;
  constexpr int kEarlier = 10000;
  std::string entries, workers;
  for (int i = 0; i < kEarlier; ++i) {
    const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    entries += (i ? "," : "") + vimo::json::compact(vimo::json::Value{{"phase_id", "a"}, {"session_id", id}});
    workers += (i ? "," : "") + id;
  }
  const std::string record = "{\"started\":[" + entries + "],\"unfinished\":0}";
  std::vector<std::string> empty_runs, long_runs;
  {
    vimo::runtime::db::RuntimeDb db = vimo::runtime::db::RuntimeDb::open(own->db);
    for (int i = 0; i < 2 * runs; ++i) {
      const bool long_record = i >= runs;
      vimo::runtime::db::WorkflowRecord run;
      run.id = (long_record ? "long-" : "empty-") + std::to_string(i);
      run.kind = "dispatch";
      run.project = project.string();
      run.feature = "bench";
      run.task = "bench";
      run.mode = "wave";
      run.state = "drafting";
      run.created_at = run.updated_at = "2026-01-01T00:00:00.000000Z";
      db.insert_workflow(run);
      if (long_record) db.update_dispatch_acceptance(run.id, "drafting", std::nullopt, workers, record);
      const fs::path phases = project / ".vimo" / "dispatch" / "runs" / run.id / "phases";
      fs::create_directories(phases);
      std::ofstream(phases / "a.json") << R"({"prompt":"bench"})";
      (long_record ? long_runs : empty_runs).push_back(run.id);
    }
  }
  // Accepts the runs one after another while statuses are sampled; the replies' times.
  const auto accept_all = [&](const std::vector<std::string>& ids, const std::string& prefix) {
    std::vector<double> ms;
    std::atomic<bool> done{false};
    std::thread acceptor([&] {
      for (const std::string& id : ids) {
        const auto begin = Clock::now();
        vimo::bench::round_trip(own->socket, vimo::bench::request("workflow.accept", {{"run_id", id}}),
                                in(std::chrono::seconds(60)));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      }
      done = true;
    });
    sample_status_as(state, prefix, own->socket, [&] { return done.load(); });
    acceptor.join();
    return ms;
  };
  std::vector<double> empty_ms, long_ms;
  for (auto _ : state) {
    empty_ms = accept_all(empty_runs, "status_empty_");
    long_ms = accept_all(long_runs, "");
  }
  state.counters["accept_long_p50_ms"] = percentile(long_ms, 0.50);
  state.counters["accept_long_max_ms"] = percentile(long_ms, 1.0);
  state.counters["accept_empty_p50_ms"] = percentile(empty_ms, 0.50);
  state.counters["accept_empty_max_ms"] = percentile(empty_ms, 1.0);
  state.counters["accept_long_extra_ms"] = percentile(long_ms, 0.50) - percentile(empty_ms, 0.50);
  own.reset();
}

// A busy store, in a daemon of its own: four sessions flooding their terminals, two clients
// searching over and over the transcript they make for text it does not hold, and an
// "events.notify" every 50 ms, timed like the statuses. Also the log's peak meanwhile.
void BM_StatusAndNotifyOnABusyStore(benchmark::State& state) {
  auto own = std::make_unique<vimo::bench::Daemon>();
  for (int i = 0; i < 4; ++i)
    own->call("session.spawn", {{"engine", "shell"}, {"command", "yes 'flooding the store, line " + std::to_string(i) + "'"}});
  const auto wal = own->db.string() + "-wal";
  const auto stored = [&] {
    std::error_code ec, wal_ec;
    const auto db = fs::file_size(own->db, ec);
    const auto log = fs::file_size(wal, wal_ec);
    return (ec ? 0 : db) + (wal_ec ? 0 : log);
  };
  const uintmax_t transcript = uintmax_t(smoke() ? 8 : 80) << 20;
  const auto filled_by = Clock::now() + std::chrono::seconds(120);
  while (stored() < transcript && Clock::now() < filled_by) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string search =
      vimo::bench::request("transcript.search", {{"query", "text no chunk holds"}, {"limit", 5}});
  std::vector<std::unique_ptr<Repeating>> searchers;
  for (int i = 0; i < 2; ++i)
    searchers.push_back(std::make_unique<Repeating>(
        [&] { vimo::bench::round_trip(own->socket, search, in(std::chrono::seconds(60))); }));
  std::vector<double> notify_ms;
  uintmax_t log_peak = 0;
  std::atomic<bool> done{false};
  std::thread notifier([&] {
    for (int n = 0; !done; ++n) {
      const auto begin = Clock::now();
      vimo::bench::round_trip(own->socket, vimo::bench::request("events.notify", {{"title", "busy " + std::to_string(n)}}),
                              in(std::chrono::seconds(30)));
      notify_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      std::error_code ec;
      log_peak = std::max(log_peak, fs::file_size(wal, ec));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  sample_status(state, own->socket);
  done = true;
  notifier.join();
  searchers.clear();
  state.counters["notify_p50_ms"] = percentile(notify_ms, 0.50);
  state.counters["notify_p99_ms"] = percentile(notify_ms, 0.99);
  state.counters["notify_max_ms"] = percentile(notify_ms, 1.0);
  state.counters["log_peak_mib"] = double(log_peak) / double(1 << 20);
  own.reset();
}

// Lines of distinct clusters of 31 code points each (a letter and 30 combining marks), printed
// as fast as the terminal takes them: every cell of the screen and its scrollback names a
// cluster of its own.
constexpr const char* kClusterFlood =
    "exec perl -CO -e 'for ($n = 0;; ) { $l = \"\"; for (1..80) { $s = chr(0x61 + $n % 26); $m = $n++; "
    "for (1..30) { $s .= chr(0x300 + $m % 112); $m = int($m / 112) + $_; } $l .= $s; } print \"$l\\n\"; }'";

// In a daemon of its own: a session flooding its screen with distinct clusters, whose screen a
// client reads every 20 ms, and a quiet session beside it. Statuses are timed as elsewhere, and
// reads of the quiet session's screen alike (read_*); the flooded screen's reads are counted.
void BM_StatusAndReadDuringHostileScreenReads(benchmark::State& state) {
  auto own = std::make_unique<vimo::bench::Daemon>();
  const std::string hostile =
      own->call("session.spawn", {{"engine", "shell"}, {"command", kClusterFlood}})["session"]["id"];
  const std::string quiet =
      own->call("session.spawn", {{"engine", "shell"}, {"command", "echo quiet; exec sleep 100000"}})["session"]["id"];
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the scrollback fills
  const std::string read_hostile = vimo::bench::request("session.read", {{"target", hostile}});
  std::atomic<int> hostile_reads{0};
  auto reader = std::make_unique<Repeating>([&] {
    if (vimo::bench::round_trip(own->socket, read_hostile, in(std::chrono::seconds(30)))) ++hostile_reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  std::vector<double> read_ms;
  std::atomic<bool> done{false};
  std::thread quiet_reader([&] {
    const std::string read = vimo::bench::request("session.read", {{"target", quiet}});
    while (!done) {
      const auto begin = Clock::now();
      vimo::bench::round_trip(own->socket, read, in(std::chrono::seconds(30)));
      read_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  sample_status(state, own->socket);
  done = true;
  quiet_reader.join();
  reader.reset();
  state.counters["read_p50_ms"] = percentile(read_ms, 0.50);
  state.counters["read_p99_ms"] = percentile(read_ms, 0.99);
  state.counters["read_max_ms"] = percentile(read_ms, 1.0);
  state.counters["hostile_reads"] = hostile_reads.load();
  own.reset();
}

std::string tail_request() {
  return vimo::bench::request("transcript.tail", {{"target", bed().tail_target}, {"limit", kTailChunks}});
}

// Four consoles tailing 500 chunks of 8 KiB, over and over.
void BM_StatusDuringFourEightMegabyteTails(benchmark::State& state) {
  const std::string tail = tail_request();
  std::vector<std::unique_ptr<Repeating>> tailers;
  for (int i = 0; i < 4; ++i)
    tailers.push_back(std::make_unique<Repeating>(
        [&] { vimo::bench::round_trip(bed().daemon.socket, tail, in(std::chrono::seconds(30))); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sample_status(state, bed().daemon.socket);
}

std::vector<int> stalled_connections(int count, const std::string& bytes) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = vimo::bench::connect_to(bed().daemon.socket);
    if (fd < 0) break;
    if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  return fds;
}

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// 100 connections that announce a 16 MiB frame and send one byte of it.
void BM_StatusDuringHundredStalledFrames(benchmark::State& state) {
  const auto fds = stalled_connections(100, std::string("\x01\x00\x00\x00{", 5));
  sample_status(state, bed().daemon.socket);
  state.counters["daemon_rss_mib"] = rss_mib(bed().daemon.pid);
  for (const int fd : fds) ::close(fd);
}

void BM_StatusDuringThreeHundredSilentConnections(benchmark::State& state) {
  const auto fds = stalled_connections(300, "");
  sample_status(state, bed().daemon.socket);
  for (const int fd : fds) ::close(fd);
}

// The 8 MB tail reply alone: request to last byte received.
void BM_TailEightMegabytes(benchmark::State& state) {
  const std::string tail = tail_request();
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string reply;
    const auto begin = Clock::now();
    if (!vimo::bench::round_trip(bed().daemon.socket, tail, in(std::chrono::seconds(30)), &reply)) {
      state.SkipWithError("tail failed");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    bytes = reply.size();
  }
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["reply_mb"] = double(bytes) / 1e6;
}

// The 8 MB tail as the first request of a daemon just started over a store that holds it, on
// each of its two workers at once (both asked together), then the same pair again. Each
// iteration restarts the daemon; the figures are the slower of each pair.
void BM_TailFirstAfterStart(benchmark::State& state) {
  const fs::path root = vimo::bench::make_temp_root();
  std::string target;
  {
    vimo::bench::Daemon seeding(root);
    target = seeding.call("session.spawn", {{"engine", "shell"}, {"command", "exec cat >/dev/null"}})["session"]["id"];
    auto db = vimo::runtime::db::RuntimeDb::open(seeding.db);
    const std::string chunk = terminal_chunk();
    db.append_transcripts(target, "stdout", std::vector<std::string_view>(kTailChunks, chunk));
  }
  const std::string tail =
      vimo::bench::request("transcript.tail", {{"target", target}, {"limit", kTailChunks}});
  const auto pair_ms = [&](const fs::path& socket) {
    std::vector<double> ms(2, 0.0);
    std::vector<std::thread> askers;
    for (double& took : ms)
      askers.emplace_back([&socket, &tail, &took] {
        const auto begin = Clock::now();
        std::string reply;
        if (!vimo::bench::round_trip(socket, tail, in(std::chrono::seconds(30)), &reply)) took = 1e9;
        else took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      });
    for (auto& t : askers) t.join();
    return std::max(ms[0], ms[1]);
  };
  std::vector<double> first, steady;
  for (auto _ : state) {
    vimo::bench::Daemon daemon(root);
    first.push_back(pair_ms(daemon.socket));
    steady.push_back(pair_ms(daemon.socket));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  state.counters["first_p50_ms"] = percentile(first, 0.50);
  state.counters["first_max_ms"] = percentile(first, 1.0);
  state.counters["steady_p50_ms"] = percentile(steady, 0.50);
  state.counters["steady_max_ms"] = percentile(steady, 1.0);
}

// The resident memory of a daemon just started over a store that holds the 8 MB tail, and 30 s
// after it answered that tail (3 s in the smoke run).
void BM_IdleMemoryAfterTail(benchmark::State& state) {
  const fs::path root = vimo::bench::make_temp_root();
  std::string target;
  {
    vimo::bench::Daemon seeding(root);
    target = seeding.call("session.spawn", {{"engine", "shell"}, {"command", "exec cat >/dev/null"}})["session"]["id"];
    auto db = vimo::runtime::db::RuntimeDb::open(seeding.db);
    db.append_transcripts(target, "stdout", std::vector<std::string_view>(kTailChunks, terminal_chunk()));
  }
  const std::string tail = vimo::bench::request("transcript.tail", {{"target", target}, {"limit", kTailChunks}});
  double started = 0, idle = 0;
  for (auto _ : state) {
    vimo::bench::Daemon daemon(root);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    started = rss_mib(daemon.pid);
    if (!vimo::bench::round_trip(daemon.socket, tail, in(std::chrono::seconds(30)))) {
      state.SkipWithError("tail failed");
      break;
    }
    std::this_thread::sleep_for(std::chrono::seconds(smoke() ? 3 : 30));
    idle = rss_mib(daemon.pid);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  state.counters["started_rss_mib"] = started;
  state.counters["idle_rss_mib"] = idle;
}

// A FUSE mount whose server never answers, not even the kernel's first request: every look at
// a path under it waits until the mount is cut off, when its device closes. Null when it cannot
// be made (it needs root and /dev/fuse).
class SilentMount {
 public:
  static std::unique_ptr<SilentMount> at(const fs::path& dir) {
    fs::create_directories(dir);
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const std::string options = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("vimo-silent", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<SilentMount>(new SilentMount(dir, fd));
  }
  ~SilentMount() {
    ::close(fd_);  // what waits on the mount fails from now on
    ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SilentMount(const SilentMount&) = delete;
  SilentMount& operator=(const SilentMount&) = delete;

 private:
  SilentMount(fs::path dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  fs::path dir_;
  int fd_;
};

// Statuses while a spawn, in a daemon of its own, waits on a working directory under a mount
// that never answers; whether the spawn was answered meanwhile (it cannot be).
void BM_StatusWhileASpawnWaitsOnASilentPath(benchmark::State& state) {
  auto own = std::make_unique<vimo::bench::Daemon>();
  const fs::path dir = own->root / "silent";
  auto silent = SilentMount::at(dir);
  if (!silent) {
    state.SkipWithError("a FUSE mount needs root and /dev/fuse");
    return;
  }
  std::atomic<bool> replied{false};
  std::thread spawner([&] {
    vimo::bench::round_trip(own->socket,
                            vimo::bench::request("session.spawn", {{"engine", "shell"},
                                                                   {"command", "true"},
                                                                   {"cwd", (dir / "work").string()}}),
                            in(std::chrono::seconds(60)));
    replied = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sample_status(state, own->socket);
  state.counters["spawn_answered_meanwhile"] = replied.load();
  silent.reset();
  spawner.join();
  own.reset();
}

}  // namespace

// Ended sessions whose output was stored straight into a store of their own, read by a daemon
// started over it: 192 MiB of plain output beside 1 MiB (16 MiB in the smoke run), and 20 MB of
// colour sequences with no character between beside 20 MB of plain text (2 MB in the smoke
// run), each in chunks as a PTY gives them.
struct ReadBed {
  fs::path root = vimo::bench::make_temp_root();
  std::string big, small, csi_run, plain_run;

  ReadBed() {
    vimo::bench::Daemon seeding(root);
    auto db = vimo::runtime::db::RuntimeDb::open(seeding.db);
    const auto seeded = [&](std::string_view unit, size_t bytes, size_t chunk) {
      const std::string id =
          seeding.call("session.spawn", {{"engine", "shell"}, {"command", "true"}})["session"]["id"].get<std::string>();
      std::string piece;
      while (piece.size() < chunk) piece += unit;
      piece.resize(chunk);
      const size_t count = bytes / chunk;
      for (size_t done = 0; done < count; done += 1024)
        db.append_transcripts(id, "stdout", std::vector<std::string_view>(std::min<size_t>(1024, count - done), piece));
      return id;
    };
    const std::string_view log_line = "cc -O2 -c src/module.c -o build/module.o: ok\n";
    big = seeded(log_line, (smoke() ? 16u : 192u) << 20, 8192);
    small = seeded(log_line, 1u << 20, 8192);
    const size_t run = smoke() ? 2'000'000 : 20'000'000;
    csi_run = seeded("\x1b[0m", run, 65536);
    plain_run = seeded("plain text \n", run, 65536);
  }
  ~ReadBed() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

ReadBed& read_bed() {
  static ReadBed b;
  return b;
}

double request_ms(const fs::path& socket, const std::string& request) {
  const auto begin = Clock::now();
  if (!vimo::bench::round_trip(socket, request, in(std::chrono::seconds(60)))) return 1e9;
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

double median_ms(const fs::path& socket, const std::string& request, int times) {
  std::vector<double> ms;
  for (int i = 0; i < times; ++i) ms.push_back(request_ms(socket, request));
  return percentile(ms, 0.5);
}

// The longest "runtime.status" round trip while it runs, sampled every 2 ms.
class StatusWatch {
 public:
  explicit StatusWatch(const fs::path& socket)
      : sampler_([this, socket, status = vimo::bench::request("runtime.status")] {
          while (!stop_) {
            const auto begin = Clock::now();
            vimo::bench::round_trip(socket, status, in(std::chrono::seconds(10)));
            max_ms_ = std::max(max_ms_.load(), std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  double stop() {
    stop_ = true;
    sampler_.join();
    return max_ms_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> max_ms_{0};
  std::thread sampler_;
};

// "session.read --limit 20" of the 192 MiB session and of the 1 MiB one, the first read of each
// after the daemon started and then the same read again, with the longest status meanwhile.
void BM_ReadOfALongEndedSession(benchmark::State& state) {
  ReadBed& bed = read_bed();
  const auto read = [](const std::string& id) { return vimo::bench::request("session.read", {{"target", id}, {"limit", 20}}); };
  for (auto _ : state) {
    vimo::bench::Daemon daemon(bed.root);
    StatusWatch watch(daemon.socket);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.counters["first_small_ms"] = request_ms(daemon.socket, read(bed.small));
    state.counters["first_big_ms"] = request_ms(daemon.socket, read(bed.big));
    const double small = median_ms(daemon.socket, read(bed.small), 5);
    const double big = median_ms(daemon.socket, read(bed.big), 5);
    state.counters["status_max_ms"] = watch.stop();
    state.counters["small_ms"] = small;
    state.counters["big_ms"] = big;
    state.counters["big_to_small"] = big / small;
  }
}

// A follower's page of 20 chunks from the middle of 20 MB of sequences, against the same over
// 20 MB of plain text: the first after the daemon started, then again.
void BM_WindowInsideALongSequenceRun(benchmark::State& state) {
  ReadBed& bed = read_bed();
  const auto page = [&](const std::string& id) {
    const int64_t middle = int64_t((smoke() ? 2'000'000 : 20'000'000) / 65536 / 2);
    return vimo::bench::request("transcript.read",
                                {{"target", id}, {"after_cursor", middle}, {"limit", 20}, {"text", true}});
  };
  for (auto _ : state) {
    vimo::bench::Daemon daemon(bed.root);
    const double first_csi = request_ms(daemon.socket, page(bed.csi_run));
    const double first_plain = request_ms(daemon.socket, page(bed.plain_run));
    const double csi = median_ms(daemon.socket, page(bed.csi_run), 5);
    const double plain = median_ms(daemon.socket, page(bed.plain_run), 5);
    state.counters["first_csi_ms"] = first_csi;
    state.counters["first_plain_ms"] = first_plain;
    state.counters["first_csi_to_plain"] = first_csi / first_plain;
    state.counters["csi_ms"] = csi;
    state.counters["plain_ms"] = plain;
    state.counters["csi_to_plain"] = csi / plain;
  }
}

BENCHMARK(BM_StatusWhileASpawnWaitsOnASilentPath)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusDuringSendToNonReader)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusDuringSendToSlowReader)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusDuringKillOfIgnoringProgram)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusDuringShutdownOf300)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkflowStopOf80Phases)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AcceptOverALongRecord)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusAndNotifyOnABusyStore)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusAndReadDuringHostileScreenReads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusDuringFourEightMegabyteTails)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusDuringHundredStalledFrames)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusDuringThreeHundredSilentConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TailEightMegabytes)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TailFirstAfterStart)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleMemoryAfterTail)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOfALongEndedSession)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowInsideALongSequenceRun)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  bed();
  benchmark::Initialize(&argc, argv);
  std::vector<vimo::bench::RatioReporter::Goal> goals;
  for (const char* name : {"BM_StatusDuringSendToNonReader", "BM_StatusDuringSendToSlowReader",
                           "BM_StatusDuringKillOfIgnoringProgram", "BM_StatusDuringShutdownOf300",
                           "BM_StatusDuringFourEightMegabyteTails", "BM_StatusDuringHundredStalledFrames",
                           "BM_StatusDuringThreeHundredSilentConnections"})
    goals.push_back({std::string(name) + "/iterations:1/real_time", "p99_ms", 5.0, "ms"});
  goals.push_back({"BM_StatusAndNotifyOnABusyStore/iterations:1/real_time", "p99_ms", 5.0, "ms"});
  goals.push_back({"BM_StatusAndNotifyOnABusyStore/iterations:1/real_time", "notify_p99_ms", 10.0, "ms"});
  for (const char* counter : {"p99_ms", "read_p99_ms"})
    goals.push_back({"BM_StatusAndReadDuringHostileScreenReads/iterations:1/real_time", counter, 20.0, "ms"});
  for (const char* counter : {"max_ms", "read_max_ms"})
    goals.push_back({"BM_StatusAndReadDuringHostileScreenReads/iterations:1/real_time", counter, 50.0, "ms"});
  goals.push_back({"BM_TailEightMegabytes/iterations:20/real_time", "p50_ms", 40.0, "ms"});
  goals.push_back({"BM_TailFirstAfterStart/iterations:5/real_time", "first_max_ms", 40.0, "ms"});
  goals.push_back({"BM_TailFirstAfterStart/iterations:5/real_time", "steady_max_ms", 40.0, "ms"});
  goals.push_back({"BM_StatusDuringShutdownOf300/iterations:1/real_time", "shutdown_reply_ms", 1000.0, "ms"});
  goals.push_back({"BM_IdleMemoryAfterTail/iterations:1/real_time", "idle_rss_mib", 11.44, "MiB"});
  goals.push_back({"BM_WorkflowStopOf80Phases/iterations:1/real_time", "stop_reply_ms", 10000.0, "ms"});
  goals.push_back({"BM_ReadOfALongEndedSession/iterations:1/real_time", "big_to_small", 2.0, "x"});
  goals.push_back({"BM_ReadOfALongEndedSession/iterations:1/real_time", "status_max_ms", 50.0, "ms"});
  goals.push_back({"BM_WindowInsideALongSequenceRun/iterations:1/real_time", "csi_to_plain", 2.0, "x"});
  vimo::bench::RatioReporter reporter({}, goals);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
