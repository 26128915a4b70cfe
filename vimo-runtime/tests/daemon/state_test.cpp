// RuntimeState in process, with real programs on real PTYs standing in for spawned sessions:
// reconciliation, stopping live sessions, advisor links, the workers' store and the logging
// filter.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "connection.hpp"
#include "dispatch.hpp"
#include "logging.hpp"
#include "session_stop.hpp"
#include "state.hpp"
#include "vimo/core/session.hpp"
#include "vimo/json.hpp"
#include "vimo/testing/eventually.hpp"
#include "vimo/timefmt.hpp"
#include "workers.hpp"

namespace vimo::runtime::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ::vimo::testing::eventually;

// Runs RuntimeState inside the test process on a temporary directory and hands requests straight
// to handle_request, with no socket between. live stands in for session spawning: it starts a
// shell script on a PTY, records it and enters it in the live map. Tests then let programs end,
// stop them, or hold a lock on purpose, and check rows, events and advisor links. The live map and
// the links each have their own mutex, which the helpers hold only briefly. The cases at the end,
// on the shutdown signal, stream parameters and log filter, need no fixture.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/vds-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    profile::ProfilePaths paths;
    paths.profile = "p";
    paths.profile_root = root_;
    paths.db = root_ / "runtime.sqlite";
    paths.socket = root_ / "p.sock";
    state_ = RuntimeState::open(paths);
  }
  void TearDown() override {
    // Programs are stopped while the store is still open to record it, and the state is let go
    // before its files are removed.
    stop_live_sessions_in_place(*state_);
    state_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A program on a PTY, recorded and live as session spawning leaves it.
  std::shared_ptr<core::session::Session> live(const std::string& id, const std::string& script) {
    auto session = core::session::Session::spawn_with_output_tap("/bin/sh", {"-c", script}, std::nullopt, {}, 80, 24);
    db::SessionRecord row;
    row.id = id;
    row.title = id;
    row.kind = "pty";
    row.status = "running";
    row.command = "/bin/sh";
    row.pid = session->pid();
    row.created_at = row.updated_at = timefmt::store_now();
    // The row is stored before the session enters the live map, so whoever finds it there also
    // finds its record. The lambda refers to the local row, which has to outlive the write.
    state_->write_and_wait([&](db::RuntimeDb& db) { db.insert_session(row); });
    std::lock_guard lock(state_->live_sessions()->mutex);
    state_->live_sessions()->sessions[id] = session;
    return session;
  }

  // Counts entries in the map, not running processes: a program that has ended still counts until
  // a request reconciles it.
  size_t live_count() {
    std::lock_guard lock(state_->live_sessions()->mutex);
    return state_->live_sessions()->sessions.size();
  }
  // The result is dereferenced unchecked, so id must name a recorded session.
  db::SessionRecord row(const std::string& id) {
    return *state_->with_db([&](db::RuntimeDb& db) { return db.get_session(id); });
  }
  std::vector<db::EventRecord> events() {
    return state_->with_db([](db::RuntimeDb& db) { return db.list_events(100); });
  }
  // Uses a sender without a watcher, so a shutdown sent through it would reach nobody. A refused
  // request is recorded as a failure and gives null.
  json::Value request(const std::string& kind, json::Value payload = nullptr) {
    protocol::RuntimeRequest req;
    req.request_id = "t";
    req.kind = kind;
    req.payload = std::move(payload);
    const auto resp = handle_request(*state_, std::move(req), ShutdownSender());
    EXPECT_TRUE(resp.ok) << (resp.error ? resp.error->message : "");
    return resp.data.value_or(nullptr);
  }
  // Links are keyed by executioner, so a second link for the same one replaces the first.
  void link(const std::string& executioner, const std::string& advisor) {
    std::lock_guard lock(state_->advisor_links()->mutex);
    state_->advisor_links()->links[executioner] = AdvisorLink{advisor, ""};
  }
  // Copies the links out as "executioner>advisor" texts, so that a test can compare the whole set
  // at once.
  std::vector<std::string> linked() {
    std::lock_guard lock(state_->advisor_links()->mutex);
    std::vector<std::string> out;
    for (const auto& [k, v] : state_->advisor_links()->links) out.push_back(k + ">" + v.advisor_id);
    return out;
  }

  fs::path root_;
  std::shared_ptr<RuntimeState> state_;
};

// Reconciliation is what notices an ended program. Exit code 0 is recorded as done and others as
// exited; a program killed by a signal has no exit code of its own and is recorded with 1.
TEST_F(StateTest, EndedSessionsAreRecordedAtTheNextRequest) {
  struct Case {
    const char* id;
    const char* script;
    const char* status;
    json::Value exit_code;
  };
  const std::vector<Case> cases = {
      {"zero", "exit 0", "done", 0},
      {"three", "exit 3", "exited", 3},
      {"signalled", "kill -9 $$", "exited", 1},
  };
  std::vector<std::shared_ptr<core::session::Session>> sessions;
  for (const Case& c : cases) sessions.push_back(live(c.id, c.script));
  live("running", "sleep 30");
  for (auto& s : sessions) ASSERT_TRUE(eventually([&] { return !s->is_alive(); }));
  // One link has an ended executioner, one an ended advisor, and the last names nobody that ended.
  // Only the last is left after the request.
  link("zero", "running");
  link("running", "three");
  link("other", "running");
  EXPECT_EQ(live_count(), 4u) << "nothing is reconciled before a request";

  // The request reconciles before it answers, so its own reply already says 1 and not 4.
  EXPECT_EQ(request("runtime.status")["live_sessions"], 1);
  for (const Case& c : cases) {
    const auto r = row(c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    EXPECT_EQ(r.exit_code ? json::Value(*r.exit_code) : json::Value(nullptr), c.exit_code) << c.id;
  }
  EXPECT_EQ(row("running").status, "running");
  // Keyed by session id, so the checks do not depend on the order in which the three ends were
  // recorded.
  std::map<std::string, db::EventRecord> exited;
  for (const auto& e : events())
    if (e.kind == "session.exited") exited[*e.subject_id] = e;
  ASSERT_EQ(exited.size(), 3u);
  for (const Case& c : cases) {
    EXPECT_EQ(exited[c.id].message, c.status);
    EXPECT_EQ(exited[c.id].payload, json::Value({{"exit_code", c.exit_code}}));
  }
  EXPECT_EQ(linked(), std::vector<std::string>{"other>running"});
}

// Pins the order of steps in handle_request: the version is checked first, then ended sessions are
// reconciled, and only then is the kind looked up.
TEST_F(StateTest, OtherVersionsAndUnknownKindsAndReconciliation) {
  auto ended = live("ended", "exit 0");
  ASSERT_TRUE(eventually([&] { return !ended->is_alive(); }));
  protocol::RuntimeRequest bad;
  bad.request_id = "b";
  bad.version = 2;
  bad.kind = "runtime.status";
  EXPECT_EQ(handle_request(*state_, bad, ShutdownSender()).error->code, "bad_version");
  EXPECT_EQ(live_count(), 1u) << "a refused version reconciles nothing";
  protocol::RuntimeRequest unknown;
  unknown.request_id = "u";
  unknown.kind = "Runtime.Status";
  const auto resp = handle_request(*state_, unknown, ShutdownSender());
  EXPECT_EQ(resp.error->message, "unknown runtime request kind: Runtime.Status");
  EXPECT_EQ(live_count(), 0u) << "an unknown kind still reconciles";
  EXPECT_EQ(row("ended").status, "done");
}

TEST_F(StateTest, ShutdownStopsEveryLiveSession) {
  const fs::path marks = root_ / "marks";
  // HUP is ignored so that only signal 15 can run the trap; the ready file shows it is set.
  auto script = [&](const std::string& id) {
    // The shell runs a trap only after a foreground command returns, but wait is interrupted at
    // once, hence the sleep in the background. The ready file is made after both traps are set.
    return "trap '' HUP; trap 'echo term >> " + marks.string() + "; exit 0' TERM; : > " +
           (root_ / id).string() + "; sleep 30 & wait";
  };
  auto a = live("a", script("ready-a"));
  auto b = live("b", script("ready-b"));
  // Copied now, because the session objects are given up below and the pids are needed after the
  // stop.
  const pid_t pids[] = {pid_t(*a->pid()), pid_t(*b->pid())};
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "ready-a") && fs::exists(root_ / "ready-b"); }));
  link("a", "b");
  // Gives up the test's own references, so that nothing here keeps the sessions alive beyond the
  // stop.
  a.reset();
  b.reset();
  stop_live_sessions_in_place(*state_);
  EXPECT_EQ(live_count(), 0u);
  EXPECT_TRUE(linked().empty());
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(row(id).status, "stopped");
    // The trap ends each shell with exit 0, yet a session stopped by the daemon is recorded
    // without an exit code.
    EXPECT_FALSE(row(id).exit_code.has_value());
  }
  const auto list = events();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& e : list) {
    EXPECT_EQ(e.kind, "session.stopped");
    EXPECT_EQ(e.message, "session stopped during daemon shutdown");
    EXPECT_EQ(e.payload, json::Value({{"signal", 15}}));
  }
  // The order of the two stops is left open; what counts is that each session has its own event.
  EXPECT_NE(*list[0].subject_id, *list[1].subject_id);
  std::ifstream in(marks);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "term\nterm\n") << "both got signal 15";
  // Signal 0 is not delivered and only asks whether the pid exists. An unreaped child still
  // exists, so this passes only once the process has been reaped as well.
  for (const pid_t pid : pids) EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "process left";
}

// Links are dropped along with live sessions, as the case above shows; with none live, the stop
// leaves even the links alone.
TEST_F(StateTest, ShutdownWithNothingLiveTouchesNothing) {
  link("x", "y");
  stop_live_sessions_in_place(*state_);
  EXPECT_EQ(linked(), std::vector<std::string>{"x>y"});
  EXPECT_TRUE(events().empty());
}

// s is the executioner in one link and the advisor in two, and all three must go.
TEST_F(StateTest, RemovingLinksCoversBothRoles) {
  link("s", "adv");
  link("e1", "s");
  link("e2", "s");
  link("e3", "other");
  state_->remove_advisor_links("s");
  EXPECT_EQ(linked(), std::vector<std::string>{"e3>other"});
}

// The request is recorded before the sessions are stopped, so its event comes first and the two
// stops follow it.
TEST_F(StateTest, ShutdownRequestSignalsTheWatcher) {
  ShutdownWatcher watcher;
  int wakes = 0;
  watcher.on_change([&] { ++wakes; });
  live("a", "sleep 30");
  live("b", "sleep 30");
  protocol::RuntimeRequest req;
  req.request_id = "s";
  req.kind = "daemon.shutdown";
  req.payload = {{"reason", "test"}};
  EXPECT_FALSE(watcher.changed());
  const auto resp = handle_request(*state_, req, watcher.sender());
  EXPECT_EQ(resp.data, json::Value({{"ok", true}}));
  EXPECT_TRUE(watcher.changed());
  // The call before took the change, so a second one finds nothing new.
  EXPECT_FALSE(watcher.changed());
  EXPECT_EQ(wakes, 1);
  // The reply comes after the live sessions are stopped.
  EXPECT_EQ(live_count(), 0u);
  const auto list = events();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].kind, "daemon.shutdown_requested");
  EXPECT_EQ(list[0].payload, json::Value({{"reason", "test"}}));
  EXPECT_EQ(list[1].kind, "session.stopped");
  EXPECT_EQ(list[2].kind, "session.stopped");
}

// A worker inside a read of the store, as while it reads hundreds of transcript chunks: the
// event loop's reads and writes and the other worker's reads go on meanwhile.
TEST_F(StateTest, RequestsAreServedWhileAWorkerReadsTheStore) {
  std::promise<void> entered;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false};
  asio::post(state_->workers().pool(), [&] {
    state_->with_db([&](db::RuntimeDb& store) {
      return store.in_read_transaction([&](db::RuntimeDb& db) {
        // The query comes before the signal because a plain SQLite BEGIN takes no read lock until
        // something is read. The requests below then meet a read that is truly open.
        const auto sessions = db.list_sessions();
        inside = true;
        entered.set_value();
        // Bounded, so that a request that waits for this read fails the case instead of hanging it.
        released.wait_for(20s);
        // Cleared only when the wait is over, so a request that had to sit behind this read finds
        // it false.
        inside = false;
        return sessions.size();
      });
    });
  });
  entered.get_future().wait();
  // events.notify is the one that writes: it has to be stored while the worker's read is still
  // open.
  const std::pair<const char*, json::Value> requests[] = {
      {"runtime.status", nullptr},
      {"events.notify", {{"title", "while a worker reads"}}},
      {"session.list", nullptr},
  };
  for (const auto& [kind, payload] : requests) {
    request(kind, payload);
    EXPECT_TRUE(inside) << kind << " waited for the worker's read to end";
  }
  release.set_value();
  // The posted work refers to locals of this test, so it must have finished before they go out of
  // scope.
  state_->workers().join();
}

// A screen read waits for its session's grid, which the session's reader holds while it takes a
// burst of output in: meanwhile the status and another session's screen are read.
TEST_F(StateTest, AScreenReadThatWaitsForItsGridHoldsNoOtherRead) {
  const auto held = live("held", "echo held; exec sleep 100");
  live("other", "echo other; exec sleep 100");
  // Polls until the echo has reached the grid, so that the later read has a known text to expect.
  ASSERT_TRUE(eventually([&] { return request("session.read", {{"target", "other"}})["text"] == "other"; }, 10s));
  std::promise<void> taken;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{true};
  std::thread holder([&] {
    // Keeps the grid inside the callback, as a reader busy with output would, until the test
    // releases it.
    held->with_grid([&](core::grid::Grid&) {
      taken.set_value();
      // Bounded, so that a read that waits for this grid fails the case instead of hanging it.
      released.wait_for(20s);
      holding = false;
    });
  });
  taken.get_future().wait();
  // Written by the reader thread and looked at only after it is joined, so it needs no lock.
  json::Value held_text;
  std::thread reader([&] { held_text = request("session.read", {{"target", "held"}})["text"]; });
  // By then the read is at the grid; were it not, the case would pass without proving anything,
  // never fail.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(request("runtime.status")["live_sessions"], 2);
  EXPECT_TRUE(holding) << "the status waited for the held screen";
  EXPECT_EQ(request("session.read", {{"target", "other"}})["text"], "other");
  EXPECT_TRUE(holding) << "the other session's read waited for the held screen";
  // Released before the joins: the holder waits for this, and the reader waits for the holder.
  release.set_value();
  holder.join();
  reader.join();
  EXPECT_EQ(held_text, "held");
}

// The store's writer may be busy with another session's large screens: a read of a screen that
// did not change since it was stored waits for no write.
TEST_F(StateTest, AReadOfAScreenThatDidNotChangeWaitsForNoStoreWrite) {
  live("other", "echo other; exec sleep 100");
  // The read that first sees the text also stores the screen, so the read further down finds it
  // unchanged.
  ASSERT_TRUE(eventually([&] { return request("session.read", {{"target", "other"}})["text"] == "other"; }, 10s));
  std::promise<void> inside;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> writing{true};
  // Runs on a thread of its own because write_and_wait blocks its caller, here until the release
  // or 20 seconds have passed.
  std::thread writer([&] {
    state_->write_and_wait([&](db::RuntimeDb&) {
      inside.set_value();
      released.wait_for(20s);
      writing = false;
    });
  });
  inside.get_future().wait();
  EXPECT_EQ(request("session.read", {{"target", "other"}})["text"], "other");
  EXPECT_TRUE(writing) << "the read waited for the store's writer";
  release.set_value();
  writer.join();
  std::vector<std::string> screens;
  // The session was read at least twice but its screen is stored once. Chunks of other streams are
  // left out of the comparison.
  for (const auto& c : state_->with_db([](db::RuntimeDb& db) { return db.transcript_tail("other", 100); }))
    if (c.stream == "screen") screens.push_back(c.chunk);
  EXPECT_EQ(screens, std::vector<std::string>{"other"});
}

// A sender may outlive its watcher, as when the inner scope ends here, or never have had one.
TEST(ShutdownSignal, SendingWithoutAWatcherDoesNothing) {
  ShutdownSender sender;
  {
    ShutdownWatcher watcher;
    sender = watcher.sender();
  }
  sender.send(true);  // must not crash or wake anything
  ShutdownSender().send(true);
}

// The interval is kept between 100 and 5000 ms, so 50 becomes 100 and 10000 becomes 5000; absent
// or null gives 250. A string, a negative number or a fraction throws instead of being clamped.
TEST(StreamParams, PollIntervalIsClamped) {
  const std::vector<std::pair<json::Value, int>> cases = {
      {json::Value::object(), 250}, {{{"poll_ms", 0}}, 100},       {{{"poll_ms", 50}}, 100},
      {{{"poll_ms", 300}}, 300}, {{{"poll_ms", 10000}}, 5000}, {{{"poll_ms", nullptr}}, 250},
      {json::Value(nullptr), 250},
  };
  for (const auto& [payload, ms] : cases) EXPECT_EQ(read_stream_params(payload).poll.count(), ms) << payload;
  for (const json::Value& wrong : {json::Value("300"), json::Value(-5), json::Value(150.5)})
    EXPECT_THROW(read_stream_params({{"poll_ms", wrong}}), vimo::Error) << wrong;
  // after_id is signed and passes through as -10, while a limit of 501 is cut to 500.
  const auto p = read_stream_params({{"after_id", -10}, {"limit", 501}});
  EXPECT_EQ(p.after_id, -10);
  EXPECT_EQ(p.limit, 500u);
  EXPECT_EQ(read_stream_params(nullptr).limit, 100u);
}

TEST(LogFilter, DirectivesFollowTheirTargets) {
  using logging::Filter;
  using logging::Level;
  // A text that does not parse also counts as not enabled, which is why malformed directives are
  // checked on parse itself below.
  const auto on = [](std::string_view text, Level level) {
    const auto f = Filter::parse(text);
    return f && f->enabled(logging::kTarget, level);
  };
  EXPECT_TRUE(Filter::defaults().enabled(logging::kTarget, Level::Info));
  EXPECT_FALSE(Filter::defaults().enabled(logging::kTarget, Level::Debug));
  EXPECT_FALSE(Filter::defaults().enabled("sqlite", Level::Error));
  EXPECT_TRUE(on("error", Level::Error));
  EXPECT_FALSE(on("error", Level::Info));
  EXPECT_FALSE(on("warn", Level::Info));
  // An empty text enables nothing, not even errors; it does not fall back to the defaults.
  EXPECT_FALSE(on("", Level::Error));
  EXPECT_FALSE(on("other=trace", Level::Error));
  // A target without a level enables it down to Trace.
  EXPECT_TRUE(on("vimo_runtime", Level::Trace));
  // The more specific target wins even when it is the stricter one, and the next case shows it
  // winning over off.
  EXPECT_FALSE(on("info,vimo_runtime::daemon=error", Level::Info)) << "the longest target decides";
  EXPECT_TRUE(on("vimo_runtime=off,vimo_runtime::daemon=info", Level::Info));
  EXPECT_TRUE(on("INFO", Level::Info));
  // An unknown level, an empty target and a space inside a directive each make the parse give no
  // filter.
  EXPECT_FALSE(Filter::parse("vimod=loud").has_value());
  EXPECT_FALSE(Filter::parse("=info").has_value());
  EXPECT_FALSE(Filter::parse("a b").has_value());
}

}  // namespace
}  // namespace vimo::runtime::daemon
