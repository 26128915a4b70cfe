// The daemon answers every client whatever else runs. While each slow thing of the table runs
// on a real daemon (programs that read their input slowly or not at all, kills and a shutdown of
// programs that ignore the polite signals, large replies, peers that hold connections open), a
// "runtime.status" from another client is answered within 1 s, and the slow thing still has its
// own outcome. Some rows hold a step still through the daemon's fault points (a look at a path
// that does not answer, a program stopped before it runs, a spool flush that does not end). A
// daemon that does not answer is told apart from one that is not there.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "sessions/sessions_test_support.hpp"
#include "vimo/core/pty.hpp"
#include "vimo/runtime/db/sqlite.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using Clock = std::chrono::steady_clock;
using json::Value;

// The status bound: far above a stall-free answer (well under a millisecond idle) and far below
// the stalls the rows would cause (seconds).
constexpr auto kStatusBound = 1000ms;

enum class Probe { Answered, Closed, Stalled };

// One "runtime.status" on a connection of its own, its whole reply due within the bound. A daemon
// that has ended (it closed the connection, or nothing listens any more) is no stall.
Probe probe_status(const fs::path& socket) {
  const FrameRead reply =
      raw_request(socket, protocol::encode_request({"probe", 1, "runtime.status", nullptr}), deadline_in(kStatusBound));
  if (reply.end == ReadEnd::TimedOut) return Probe::Stalled;
  if (!reply.body) return Probe::Closed;
  // Once a shutdown has begun, the answer is its refusal, given at once.
  const protocol::RuntimeResponse response = protocol::decode_response(*reply.body);
  EXPECT_TRUE(response.ok || (response.error && response.error->message == "the Vimo runtime is shutting down"))
      << *reply.body;
  return Probe::Answered;
}

// A stalled loop leaves every status sent during the stall unanswered, one after another; a
// loaded machine's scheduler delays one now and then. So no two statuses in a row may go
// unanswered within the bound, while one alone may.
struct Probes {
  int answered = 0;
  int closed = 0;
  int stalled = 0;
  int stalled_in_a_row = 0;
  int most_stalled_in_a_row = 0;

  void count(Probe probe) {
    switch (probe) {
      case Probe::Answered: ++answered; break;
      case Probe::Closed: ++closed; break;
      case Probe::Stalled: ++stalled; break;
    }
    stalled_in_a_row = probe == Probe::Stalled ? stalled_in_a_row + 1 : 0;
    most_stalled_in_a_row = std::max(most_stalled_in_a_row, stalled_in_a_row);
  }
};

class NeverStalls;

// What a row checks once its slow thing has ended.
using OutcomeCheck = std::function<void()>;
// The slow thing itself: runs on a thread of its own until it has ended and returns the check
// of how it ended.
using SlowThing = std::function<OutcomeCheck()>;

struct StallRow {
  std::string name;
  // Readies the slow thing against the fixture's daemon (sessions, connections) and returns it.
  std::function<SlowThing(NeverStalls&)> start;
  // How many statuses must be answered while it runs, at the least; 0 for a slow thing that ends
  // the daemon, as the statuses after it find the daemon gone.
  int answered_at_least = 1;
  // Run against the daemon built with its fault points.
  bool with_faults = false;
};

void PrintTo(const StallRow& row, std::ostream* os) { *os << row.name; }

constexpr size_t kMessageSize = 200000;  // far more than a terminal holds unread
constexpr int kTailChunks = 500;
constexpr size_t kChunkBytes = 8192;
constexpr const char* kTimedOutLine = "ERROR runtime client failed err=request not complete within 10 s";

// The failure of a large send of which `typed` bytes were typed, as its reply says it.
std::string typed_reply(const std::string& failure, size_t typed) {
  return failure + "; " + std::to_string(typed) + " of " + std::to_string(kMessageSize + 1) + " bytes were typed";
}

// Terminal output as a console tails it: colour sequences and line ends, which take escapes in
// JSON (8 KiB become about 16 KB), and a character of three bytes.
std::string terminal_chunk() {
  const std::string unit = "\x1b[1m\x1b[32m\xe2\x9c\x93\x1b[0m\r\n";
  std::string chunk;
  while (chunk.size() + unit.size() <= kChunkBytes) chunk += unit;
  chunk.append(kChunkBytes - chunk.size(), '.');
  return chunk;
}

class NeverStalls : public SessionsTest, public ::testing::WithParamInterface<StallRow> {
 public:
  static std::vector<StallRow> rows();

 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    if (!GetParam().with_faults) {
      daemon_pid_ = start_ready();
      return;
    }
    vimod_program_ = vimo::testing::tests_dir() / "vimod-with-faults";
    daemon_pid_ = start_ready({"--profile", kProfile}, {{"VIMO_TEST_HOLD_SPOOL_FLUSH", flush_released().string()}});
  }

  void TearDown() override {
    SessionsTest::TearDown();
  }

  // With the fault points: the spool's flush waits until this file exists.
  fs::path flush_released() const { return root_ / "flush-released"; }
  fs::path flush_waiting() const { return root_ / "flush-released.waiting"; }

  // A request on a connection of its own, its reply awaited far past the client library's bound.
  Attempt attempt_waiting(const std::string& kind, json::Value payload) {
    Attempt out;
    const auto begin = Clock::now();
    const FrameRead reply =
        raw_request(socket_path(), protocol::encode_request({"w", 1, kind, std::move(payload)}), deadline_in(60s));
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    if (!reply.body) {
      out.error = "no reply";
      return out;
    }
    const protocol::RuntimeResponse response = protocol::decode_response(*reply.body);
    if (response.ok && response.data) out.data = *response.data;
    if (!response.ok) out.error = response.error ? response.error->message : "failed";
    return out;
  }

  // The daemon's child processes, a program it holds or has not reaped among them.
  std::vector<pid_t> daemon_children() const {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto stat = core::pty::process_stat(pid_t(std::stol(name)));
      if (stat && stat->parent == daemon_pid_) children.push_back(pid_t(std::stol(name)));
    }
    return children;
  }

  // Runs the row: its slow thing on a thread of its own and, until it has ended, a status from
  // another client every 200 ms; then the check of its outcome.
  void run_row(const StallRow& row) {
    const SlowThing slow = row.start(*this);
    if (HasFatalFailure()) return;
    std::future<OutcomeCheck> done = std::async(std::launch::async, slow);
    Probes probes;
    do {
      probes.count(probe_status(socket_path()));
    } while (done.wait_for(200ms) != std::future_status::ready);
    const OutcomeCheck check = done.get();
    EXPECT_LE(probes.most_stalled_in_a_row, 1)
        << "statuses in a row not answered within " << kStatusBound.count() << " ms (" << probes.stalled
        << " in all, " << probes.answered << " answered)";
    if (row.answered_at_least > 0) {
      EXPECT_EQ(probes.closed, 0) << "statuses whose connection the daemon closed";
      EXPECT_GE(probes.answered, row.answered_at_least);
    }
    check();
  }

  // The file a program makes once its terminal is raw: typed input is then kept, not dropped as
  // a line discipline drops an overlong line.
  fs::path ready_file(const std::string& name) const { return root_ / ("ready-" + name); }
  std::string once_raw(const std::string& name, const std::string& then) const {
    return "stty raw -echo; : > " + ready_file(name).string() + "; " + then;
  }
  void await_ready(const std::vector<std::string>& names) {
    ASSERT_TRUE(eventually([&] {
      return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return fs::exists(ready_file(n)); });
    })) << "a program did not make its terminal raw";
  }

  // A message of one letter, far longer than a terminal holds unread.
  Attempt send_large(const std::string& id, char letter) {
    return attempt("session.send", {{"target", id}, {"message", std::string(kMessageSize, letter)}});
  }

  // A session that takes whatever is typed, with 500 chunks of 8 KiB typed into its transcript.
  std::string session_with_large_transcript() {
    const std::string id = spawn_shell(once_raw("tail", "exec cat >/dev/null"))["id"];
    // Typed before the terminal is raw, 8 KiB would wait for a line end that never comes.
    await_ready({"tail"});
    const std::string chunk = terminal_chunk();
    for (int i = 0; i < kTailChunks; ++i) call("session.send", {{"target", id}, {"message", chunk}, {"enter", false}});
    return id;
  }

  // Connections that each send `bytes` and then nothing more. The slow thing waits until the
  // daemon has ended them all: each once its request time is up, not before, logged as a failed
  // client; `also` is what the row checks beside that.
  SlowThing stalled_connections(int count, const std::string& bytes, OutcomeCheck also = [] {}) {
    const auto connected = Clock::now();
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
      const int fd = connect_unix(socket_path());
      EXPECT_GE(fd, 0);
      if (!bytes.empty()) send_all(fd, bytes);
      fds.push_back(fd);
    }
    return [this, fds, connected, also]() -> OutcomeCheck {
      const auto closed = closed_by_peer(fds, 40s);
      const auto took = Clock::now() - connected;
      for (const int fd : fds) ::close(fd);
      return [this, closed, took, count = fds.size(), also] {
        EXPECT_EQ(std::count(closed.begin(), closed.end(), true), std::ptrdiff_t(count));
        EXPECT_GE(took, 10s);
        EXPECT_EQ(log_count(kTimedOutLine, count), count);
        also();
      };
    };
  }

  // The most the daemon has held resident so far, in KiB, from /proc.
  size_t daemon_peak_rss_kib() const {
    std::istringstream status(read_file("/proc/" + std::to_string(daemon_pid_) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
  }

  pid_t daemon_pid_ = -1;
};

// How long a row whose step is held lets statuses be asked before it lets the step go on.
constexpr auto kHeldFor = 3s;

std::vector<StallRow> NeverStalls::rows() {
  return {
      {"SendToAProgramThatReadsNothing",
       [](NeverStalls& t) -> SlowThing {
         // It starts reading only once the send has given up: what it then gets is what was
         // written before the bound, and nothing typed afterwards.
         const fs::path typed = t.root_ / "typed";
         const std::string id = t.spawn_shell(t.once_raw("quiet", "sleep 14; exec cat > " + typed.string()))["id"];
         t.await_ready({"quiet"});
         return [&t, id, typed]() -> OutcomeCheck {
           const Attempt sent = t.send_large(id, 'x');
           return [&t, id, typed, sent] {
             EXPECT_GE(sent.took, 9500ms);
             EXPECT_LT(sent.took, 14000ms);
             const auto events = t.events_of("session.sent", id);
             ASSERT_EQ(events.size(), 1u) << "what was written is recorded";
             const size_t written = events[0].payload.value("bytes", size_t{0});
             EXPECT_GT(written, 0u);
             EXPECT_LT(written, kMessageSize);
             EXPECT_EQ(sent.error, typed_reply("timed out", written));
             const std::string stdin_text = t.stream_text(id, "stdin");
             EXPECT_EQ(stdin_text.size(), written);
             EXPECT_EQ(stdin_text.find_first_not_of('x'), std::string::npos);
             EXPECT_TRUE(eventually([&] { return read_file(typed).size() >= written; }, 20000ms));
             std::this_thread::sleep_for(500ms);
             EXPECT_EQ(read_file(typed).size(), written) << "nothing is typed after the bound";
           };
         };
       },
       11},
      {"SendToAProgramThatReads1KiBASecond",
       [](NeverStalls& t) -> SlowThing {
         const std::string id = t.spawn_shell(t.once_raw(
             "slow", "while :; do dd bs=1024 count=1 of=/dev/null 2>/dev/null; sleep 1; done"))["id"];
         t.await_ready({"slow"});
         return [&t, id]() -> OutcomeCheck {
           const Attempt sent = t.send_large(id, 'y');
           return [&t, id, sent] {
             EXPECT_EQ(sent.error, typed_reply("timed out", t.stream_text(id, "stdin").size()))
                 << "the bound is total: progress does not extend it";
             EXPECT_GE(sent.took, 9500ms);
             EXPECT_LT(sent.took, 14000ms);
             t.call("session.kill", {{"target", id}, {"hard", true}});
           };
         };
       }},
      {"BroadcastToTwoThatReadNothingAndOneThatReads",
       [](NeverStalls& t) -> SlowThing {
         const auto member = [&](const std::string& name, const std::string& then) {
           return t.spawn({{"engine", "shell"}, {"command", t.once_raw(name, then)}, {"team_name", "b"}})["id"]
               .get<std::string>();
         };
         const std::string reader = member("reader", "exec cat > /dev/null");
         for (const char* name : {"deaf1", "deaf2"}) member(name, "sleep 1000");
         t.await_ready({"reader", "deaf1", "deaf2"});
         return [&t, reader]() -> OutcomeCheck {
           const Attempt broadcast =
               t.attempt("session.broadcast", {{"message", std::string(kMessageSize, 'z')}, {"team", "b"}});
           return [broadcast, reader] {
             EXPECT_EQ(broadcast.error, "");
             EXPECT_EQ(broadcast.data["sent"], Value::array({reader})) << "the others timed out";
             EXPECT_LT(broadcast.took, 14000ms) << "the deliveries wait together, not one after another";
           };
         };
       }},
      {"SoftKillsOfTenProgramsThatIgnoreHupAndTerm",
       [](NeverStalls& t) -> SlowThing {
         std::vector<Value> sessions;
         for (int i = 0; i < 10; ++i) sessions.push_back(t.spawn_shell("trap '' HUP TERM; exec sleep 1000"));
         return [&t, sessions]() -> OutcomeCheck {
           std::vector<std::future<Attempt>> pending;
           for (const Value& s : sessions)
             pending.push_back(std::async(std::launch::async, [&t, s] {
               Attempt kill = t.attempt("session.kill", {{"target", s["id"]}});
               // Looked at as soon as the reply is in: the program must have ended by then.
               kill.data["ended"] = has_ended(s["pid"].get<uint32_t>());
               return kill;
             }));
           std::vector<Attempt> kills;
           for (auto& f : pending) kills.push_back(f.get());
           return [kills] {
             for (const Attempt& kill : kills) {
               EXPECT_EQ(kill.error, "");
               EXPECT_EQ(kill.data["status"], "stopped");
               EXPECT_EQ(kill.data["ended"], true) << "the reply comes once the program has ended";
             }
           };
         };
       }},
      {"ShutdownWith300SessionsHalfIgnoringHupAndTerm",
       [](NeverStalls& t) -> SlowThing {
         // Spawned by ten clients at once, which is quicker than one after another.
         std::vector<std::future<std::vector<Value>>> spawning;
         for (int client = 0; client < 10; ++client)
           spawning.push_back(std::async(std::launch::async, [&t] {
             std::vector<Value> some;
             for (int i = 0; i < 30; ++i)
               some.push_back(t.spawn_shell(i % 2 ? "trap '' HUP TERM; exec sleep 1000" : "exec sleep 1000"));
             return some;
           }));
         std::vector<Value> sessions;
         for (auto& f : spawning)
           for (Value& s : f.get()) sessions.push_back(std::move(s));
         return [&t, sessions]() -> OutcomeCheck {
           const Attempt stop = t.attempt("daemon.shutdown", Value::object());
           return [&t, sessions, stop] {
             EXPECT_EQ(stop.error, "") << "within the client's time-out";
             EXPECT_EQ(stop.data, Value({{"ok", true}}));
             ASSERT_EQ(t.wait_exit(t.daemon_pid_, 60000ms), 0);
             auto db = t.store();
             for (const Value& s : sessions) {
               EXPECT_TRUE(has_ended(s["pid"].get<uint32_t>()));
               EXPECT_EQ(db.get_session(s["id"].get<std::string>())->status, "stopped");
             }
             // The stops ran together: each stop's record carries the time it began, and those
             // lie close together, where one stop after another would spread the 150 deaf
             // programs' escalations over half a minute or more.
             std::vector<int64_t> began;
             for (const auto& e : t.events_of("session.stopped"))
               if (const auto at = timefmt::parse_rfc3339_nanos(e.created_at)) began.push_back(*at);
             ASSERT_EQ(began.size(), sessions.size());
             const auto [first, last] = std::minmax_element(began.begin(), began.end());
             EXPECT_LT(*last - *first, int64_t(5'000'000'000)) << "the stops began one after another";
           };
         };
       },
       0},
      {"FourConsolesTailEightMegabytes",
       [](NeverStalls& t) -> SlowThing {
         const std::string id = t.session_with_large_transcript();
         return [&t, id]() -> OutcomeCheck {
           std::vector<std::future<std::vector<Attempt>>> consoles;
           for (int k = 0; k < 4; ++k)
             consoles.push_back(std::async(std::launch::async, [&t, id] {
               std::vector<Attempt> tails;
               for (int round = 0; round < 5; ++round)
                 tails.push_back(t.attempt("transcript.tail", {{"target", id}, {"limit", kTailChunks}}));
               return tails;
             }));
           std::vector<Attempt> tails;
           for (auto& console : consoles)
             for (Attempt& tail : console.get()) tails.push_back(std::move(tail));
           return [tails] {
             ASSERT_EQ(tails.size(), 20u);
             for (const Attempt& tail : tails) {
               EXPECT_EQ(tail.error, "");
               EXPECT_EQ(tail.data["chunks"].size(), size_t(kTailChunks));
               EXPECT_GT(json::compact(tail.data).size(), size_t(7) << 20);
             }
           };
         };
       }},
      {"HundredStalledFramesOf16MiB",
       [](NeverStalls& t) -> SlowThing {
         // Measured from the ready daemon's own peak, which its workers' warm-up (and, in a
         // sanitized build, the sanitizers) already set.
         const size_t ready_peak = t.daemon_peak_rss_kib();
         return t.stalled_connections(100, std::string("\x01\x00\x00\x00{", 5), [&t, ready_peak] {
           // Each buffer held what arrived, never the 16 MiB announced (1.6 GiB for all).
           EXPECT_LT(t.daemon_peak_rss_kib() - ready_peak, size_t(100) << 10);
         });
       },
       5},
      {"ThreeHundredSilentConnections",
       [](NeverStalls& t) -> SlowThing { return t.stalled_connections(300, ""); }, 5},
      {"EventStreamOutlivesTheRequestTime",
       [](NeverStalls& t) -> SlowThing {
         // Once its request is read, the request time no longer applies to the connection.
         const int fd = connect_unix(t.socket_path());
         EXPECT_GE(fd, 0);
         send_all(fd, frame(R"({"request_id":"s","kind":"events.stream","payload":{"poll_ms":100}})"));
         return [&t, fd]() -> OutcomeCheck {
           std::this_thread::sleep_for(11s);
           t.call("events.notify", {{"title", "late"}});
           const auto body = read_one_frame(fd, 10s);
           ::close(fd);
           return [body] {
             ASSERT_TRUE(body.has_value()) << "the stream was ended";
             EXPECT_NE(body->find("late"), std::string::npos) << *body;
           };
         };
       }},
      {"SpawnWhoseWorkingDirectoryDoesNotAnswer",
       [](NeverStalls& t) -> SlowThing {
         // A FIFO the fault points read as a path whose file system does not answer until the
         // FIFO is opened for writing.
         const fs::path silent = t.root_ / "FAULT:silent";
         EXPECT_EQ(::mkfifo(silent.c_str(), 0600), 0) << std::strerror(errno);
         return [&t, silent]() -> OutcomeCheck {
           std::future<Attempt> spawned = std::async(std::launch::async, [&t, silent] {
             return t.attempt_waiting("session.spawn",
                                      {{"command", "true"}, {"cwd", silent.string()}, {"engine", "shell"}});
           });
           const bool held = eventually([&] { return fs::exists(silent.string() + ".waiting"); }, 30000ms);
           std::this_thread::sleep_for(kHeldFor);
           // Opened once the daemon reads it: then the look goes on.
           int fd = -1;
           eventually([&] { return (fd = ::open(silent.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30000ms);
           const Attempt spawn = spawned.get();
           if (fd >= 0) ::close(fd);
           return [held, spawn, silent] {
             EXPECT_TRUE(held) << "the spawn did not look at its directory";
             EXPECT_EQ(spawn.error, "working directory " + silent.string() + " is not a directory");
           };
         };
       },
       3, true},
      {"SpawnWhoseWorkingDirectoryNeverAnswers",
       [](NeverStalls& t) -> SlowThing {
         // Never opened: the look at it never ends, and the spawn is answered at its bound.
         const fs::path silent = t.root_ / "FAULT:silent-ever";
         EXPECT_EQ(::mkfifo(silent.c_str(), 0600), 0) << std::strerror(errno);
         return [&t, silent]() -> OutcomeCheck {
           const Attempt spawn = t.attempt_waiting(
               "session.spawn", {{"command", "true"}, {"cwd", silent.string()}, {"engine", "shell"}});
           const bool looked = fs::exists(silent.string() + ".waiting");
           return [&t, spawn, looked] {
             EXPECT_TRUE(looked) << "the spawn did not look at its directory";
             EXPECT_EQ(spawn.error,
                       "spawn /bin/zsh: its working directory, project root or program did not answer within 10 s");
             EXPECT_GE(spawn.took, 9500ms);
             EXPECT_TRUE(t.call("session.list")["sessions"].empty()) << "a row for a program that never ran";
           };
         };
       },
       3, true},
      {"SpawnWhoseProgramIsStoppedBeforeItRuns",
       [](NeverStalls& t) -> SlowThing {
         return [&t]() -> OutcomeCheck {
           const Attempt spawn = t.attempt_waiting(
               "session.spawn", {{"command", "true"}, {"engine", "shell"}, {"title", "FAULT:stopped"}});
           return [&t, spawn] {
             EXPECT_EQ(spawn.error, "spawn /bin/zsh: it did not start within 10 s");
             EXPECT_GE(spawn.took, 9500ms);
             EXPECT_TRUE(eventually([&] { return t.daemon_children().empty(); }, 10000ms))
                 << "the stopped program was not ended and reaped";
             EXPECT_TRUE(t.store().list_sessions().empty()) << "no row is left of it";
           };
         };
       },
       5, true},
      {"SendsWhileTheSpoolsFlushDoesNotEnd",
       [](NeverStalls& t) -> SlowThing {
         const std::string first = t.spawn_shell("read line; sleep 100")["id"];
         const std::string second = t.spawn_shell("read line; sleep 100")["id"];
         return [&t, first, second]() -> OutcomeCheck {
           t.hold_store();
           // Its record meets the held store and goes to the spool, whose flush then waits.
           std::future<Attempt> kept = std::async(std::launch::async, [&t, first] {
             return t.attempt_waiting("session.send", {{"message", "one"}, {"target", first}});
           });
           const bool flushing = eventually([&] { return fs::exists(t.flush_waiting()); }, 30000ms);
           std::future<Attempt> behind = std::async(std::launch::async, [&t, second] {
             return t.attempt_waiting("session.send", {{"message", "two"}, {"target", second}});
           });
           std::this_thread::sleep_for(kHeldFor);
           std::ofstream(t.flush_released()).close();
           const Attempt one = kept.get();
           const Attempt two = behind.get();
           t.release_store();
           return [flushing, one, two, first, second] {
             EXPECT_TRUE(flushing) << "the record was not spooled";
             EXPECT_EQ(one.data, Value({{"bytes", 4}, {"session_id", first}})) << one.error;
             EXPECT_EQ(two.data, Value({{"bytes", 4}, {"session_id", second}})) << two.error;
           };
         };
       },
       3, true},
  };
}

TEST_P(NeverStalls, StatusIsAnsweredMeanwhile) { run_row(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Rows, NeverStalls, ::testing::ValuesIn(NeverStalls::rows()),
                         [](const ::testing::TestParamInfo<StallRow>& info) { return info.param.name; });

// A stopped daemon accepts connections into its queue and answers none: the client says so
// within its one time-out and starts no second daemon.
class NotAnswering : public DaemonTest {};

TEST_F(NotAnswering, IsSaidOnceAndNoSecondDaemonStarts) {
  const pid_t pid = start_ready();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto begin = Clock::now();
  vimo::testing::RunOptions options;
  options.limit = 60s;
  const auto run = vimo::testing::run_program({(vimo::testing::bin_dir() / "vimo").string(), "list"},
                                              vimo::testing::current_env({{"VIMO_PROFILE", kProfile}}), options);
  const auto took = Clock::now() - begin;
  ::kill(pid, SIGCONT);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("Vimo runtime is not running: the daemon at " + socket_path().string() + " does not answer"),
            std::string::npos)
      << run.err;
  // Once the 15 s time-out, not a probe's time-out and then a start's wait behind it.
  EXPECT_LT(took, 25s);
  // A started daemon would have opened the profile's log.
  EXPECT_FALSE(fs::exists(root_ / "rt" / "profiles" / kProfile / "logs" / "vimod.log"));
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
