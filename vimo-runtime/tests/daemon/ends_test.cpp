// Every way a session ends, on a real daemon with real programs: whichever causes meet, no
// process of the session lives after its end, its row tells how it ended, and every client
// gets a reply (never the end of the connection instead).
#include <future>

#include "sessions/sessions_test_support.hpp"
#include "vimo/core/pty.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using Clock = std::chrono::steady_clock;
using json::Value;

// Programs that ignore the polite signals, and one whose leader dies of them first while a
// member that ignores them keeps the group (and the terminal).
constexpr const char* kDeaf = "trap '' HUP TERM; exec sleep 1000";
constexpr const char* kLeaderFirst = "sh -c '(trap \"\" TERM HUP; exec sleep 1000) & sleep 1000'";
constexpr size_t kLargeSend = 120000;  // far more than a terminal holds unread
constexpr const char* kShuttingDown = "the Vimo runtime is shutting down";

// A reply as a client sees it: the response, or none because the daemon closed first.
struct Reply {
  std::optional<protocol::RuntimeResponse> response;
  Clock::time_point at;
  bool ok() const { return response && response->ok; }
  std::string error() const { return response && response->error ? response->error->message : ""; }
};

class Ends : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    daemon_ = start_ready();
  }

 public:

  // One request on a connection of its own, its reply due within 30 s.
  Reply request(const std::string& kind, Value payload = Value::object()) {
    const FrameRead read =
        raw_request(socket_path(), protocol::encode_request({"r", 1, kind, std::move(payload)}), deadline_in(30s));
    Reply reply;
    reply.at = Clock::now();
    if (read.body) reply.response = protocol::decode_response(*read.body);
    return reply;
  }
  std::future<Reply> request_async(const std::string& kind, Value payload = Value::object()) {
    return std::async(std::launch::async, [this, kind, payload] { return request(kind, payload); });
  }

  // Spawned, and once its traps are set (the shell has replaced itself or forked).
  Value spawn_settled(const std::string& command) {
    Value s = spawn_shell(command + "");
    std::this_thread::sleep_for(300ms);
    return s;
  }

  static pid_t group_of(const Value& session) { return session["pid"].get<pid_t>(); }
  // No process of the session's group lives, zombies waiting for their parent aside: neither
  // its leader nor any other member.
  static bool group_ended(const Value& session) {
    return has_ended(uint32_t(group_of(session))) && !core::pty::group_has_members(group_of(session));
  }
  std::string status_of(const Value& session) {
    const auto r = row(session["id"]);
    return r ? r->status : "(gone)";
  }
  std::string eventual_status(const Value& session, const std::string& want) {
    eventually([&] { return status_of(session) == want; }, 10000ms);
    return status_of(session);
  }

  void expect_shutdown_reply(const Reply& reply) {
    ASSERT_TRUE(reply.response.has_value()) << "the client got no reply";
    EXPECT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.response->data, Value({{"ok", true}}));
  }
  void expect_daemon_ended() {
    EXPECT_EQ(wait_exit(daemon_, 30000ms), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  }

  // A program that reads nothing of its raw terminal; a send to it waits for room.
  Value deaf_reader(const std::string& name, const std::string& then = "sleep 1000") {
    const fs::path ready = root_ / ("ready-" + name);
    Value s = spawn_shell("stty raw -echo; : > " + ready.string() + "; " + then);
    EXPECT_TRUE(eventually([&] { return fs::exists(ready); }));
    return s;
  }
  Value send_payload(const Value& session, char letter) {
    return {{"target", session["id"]}, {"message", std::string(kLargeSend, letter)}};
  }

  pid_t daemon_ = -1;
};

TEST_F(Ends, TwoShutdownsAtOnce) {
  const Value deaf = spawn_settled(kDeaf);
  auto first = request_async("daemon.shutdown");
  auto second = request_async("daemon.shutdown");
  // Begun: a client that comes now is refused at once, or finds no daemon.
  std::this_thread::sleep_for(100ms);
  const Reply late = request("runtime.status");
  if (late.response) {
    EXPECT_EQ(late.error(), kShuttingDown);
  }
  expect_shutdown_reply(first.get());
  expect_shutdown_reply(second.get());
  expect_daemon_ended();
  EXPECT_TRUE(group_ended(deaf));
  EXPECT_EQ(status_of(deaf), "stopped");
  EXPECT_EQ(events_of("session.stopped", deaf["id"].get<std::string>()).size(), 1u);
  EXPECT_EQ(events_of("daemon.shutdown").size(), 1u) << "one sequence";
}

TEST_F(Ends, InterruptAndTerminationDuringAShutdown) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const Value deaf = spawn_settled(kDeaf);
    auto stop = request_async("daemon.shutdown");
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::kill(daemon_, signal), 0);
    expect_shutdown_reply(stop.get());
    expect_daemon_ended();
    EXPECT_TRUE(group_ended(deaf));
    EXPECT_EQ(status_of(deaf), "stopped");
    daemon_ = start_ready();
  }
}

TEST_F(Ends, TerminationAloneRunsTheShutdown) {
  const Value deaf = spawn_settled(kDeaf);
  ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
  expect_daemon_ended();
  EXPECT_TRUE(group_ended(deaf));
  EXPECT_EQ(status_of(deaf), "stopped");
  EXPECT_EQ(events_of("daemon.shutdown").size(), 1u);
}

TEST_F(Ends, AShutdownDuringAKill) {
  // Deaf to both polite signals, and it says when the kill's SIGTERM has come.
  const fs::path termed = root_ / "termed";
  const Value deaf = spawn_settled("trap '' HUP; trap ': > " + termed.string() + "' TERM; while :; do sleep 1; done");
  auto kill = request_async("session.kill", {{"target", deaf["id"]}});
  ASSERT_TRUE(eventually([&] { return fs::exists(termed); }, 10000ms));
  auto stop = request_async("daemon.shutdown");
  const Reply killed = kill.get();
  ASSERT_TRUE(killed.response.has_value()) << "the kill got no reply";
  EXPECT_TRUE(killed.ok()) << killed.error();
  EXPECT_EQ(killed.response->data, Value({{"session_id", deaf["id"]}, {"status", "stopped"}}));
  expect_shutdown_reply(stop.get());
  expect_daemon_ended();
  EXPECT_TRUE(group_ended(deaf));
  EXPECT_EQ(status_of(deaf), "stopped");
}

TEST_F(Ends, AGroupWhoseLeaderDiesFirst) {
  const Value group = spawn_settled(kLeaderFirst);
  const Value killed = spawn_settled(kLeaderFirst);
  const Reply kill = request("session.kill", {{"target", killed["id"]}});
  EXPECT_TRUE(kill.ok()) << kill.error();
  EXPECT_TRUE(group_ended(killed)) << "the kill's reply comes once the whole group has ended";
  EXPECT_EQ(eventual_status(killed, "stopped"), "stopped");
  expect_shutdown_reply(request("daemon.shutdown"));
  expect_daemon_ended();
  EXPECT_TRUE(group_ended(group));
  EXPECT_EQ(status_of(group), "stopped");
}

// A send waiting for room, and one queued behind it, end with their session: at once, "not
// live", what was typed recorded and nothing typed after.
TEST_F(Ends, PendingSendsEndWithTheirSession) {
  struct Case {
    const char* name;
    std::string then;  // what the program does once its terminal is raw
    std::function<void(Ends&, const Value&)> end;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"kill", "sleep 1000", [](Ends& t, const Value& s) { EXPECT_TRUE(t.request("session.kill", {{"target", s["id"]}}).ok()); },
       "stopped"},
      {"delete", "sleep 1000",
       [](Ends& t, const Value& s) { EXPECT_TRUE(t.request("session.delete", {{"target", s["id"]}}).ok()); }, "(gone)"},
      {"exit", "sleep 3; exit 0", [](Ends&, const Value&) {}, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value s = deaf_reader(c.name, c.then);
    const std::string id = s["id"];
    auto first = request_async("session.send", send_payload(s, 'x'));
    std::this_thread::sleep_for(300ms);
    auto second = request_async("session.send", send_payload(s, 'y'));
    std::this_thread::sleep_for(300ms);
    c.end(*this, s);
    // The end: the kill's or delete's reply, or the program's exit as the row records it.
    EXPECT_EQ(eventual_status(s, c.status), c.status);
    EXPECT_TRUE(group_ended(s));
    const Clock::time_point ended = Clock::now();
    for (auto* send : {&first, &second}) {
      const Reply reply = send->get();
      ASSERT_TRUE(reply.response.has_value()) << "the send got no reply";
      EXPECT_EQ(reply.error(), "session " + id + " is not live");
      EXPECT_LT(reply.at - ended, 1s) << "the send ends with its session, not at its own bound";
    }
    if (c.status != "(gone)") {
      // Behind the end's records when those are still on their way to the store.
      eventually([&] { return !events_of("session.sent", id).empty(); });
      const auto sent = events_of("session.sent", id);
      ASSERT_EQ(sent.size(), 1u) << "what was written is recorded";
      EXPECT_GT(sent[0].payload.value("bytes", size_t{0}), 0u);
      EXPECT_LT(sent[0].payload.value("bytes", size_t{0}), kLargeSend);
    }
  }
}

// With no request at all, the row and its event follow the exit at once, with its time.
TEST_F(Ends, AnExitWithNoRequest) {
  const fs::path marker = root_ / "exiting";
  const Value s = spawn_shell("sleep 1; : > " + marker.string() + "; exit 3");
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 10000ms));
  const auto exited = std::chrono::system_clock::now();
  EXPECT_TRUE(eventually([&] { return status_of(s) == "exited"; }, 1000ms)) << status_of(s);
  EXPECT_EQ(row(s["id"])->exit_code, std::optional<int32_t>(3));
  const auto events = events_of("session.exited", s["id"].get<std::string>());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Value({{"exit_code", 3}}));
  const std::optional<int64_t> at = timefmt::parse_rfc3339_nanos(events[0].created_at);
  ASSERT_TRUE(at.has_value()) << events[0].created_at;
  const int64_t exit_nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(exited.time_since_epoch()).count();
  EXPECT_LT(std::llabs(*at - exit_nanos), int64_t(1'000'000'000)) << "the event carries the exit's time";
  // Later requests find nothing more to record.
  call("runtime.status");
  EXPECT_EQ(events_of("session.exited", s["id"].get<std::string>()).size(), 1u);
}

TEST_F(Ends, AWorkflowStopOf80DeafPhases) {
  constexpr int kPhases = 80;
  std::vector<std::future<std::vector<Value>>> spawning;
  for (int client = 0; client < 8; ++client)
    spawning.push_back(std::async(std::launch::async, [this] {
      std::vector<Value> some;
      for (int i = 0; i < kPhases / 8; ++i) some.push_back(spawn_shell(kDeaf));
      return some;
    }));
  std::vector<Value> phases;
  std::string workers;
  for (auto& f : spawning)
    for (Value& s : f.get()) {
      workers += (workers.empty() ? "" : ",") + s["id"].get<std::string>();
      phases.push_back(std::move(s));
    }
  std::this_thread::sleep_for(300ms);  // every trap is set
  {
    db::WorkflowRecord run;
    run.id = "run-80";
    run.kind = "dispatch";
    run.feature = "f";
    run.task = "t";
    run.mode = "wave";
    run.state = "dispatching";
    run.worker_session_id = workers;
    run.created_at = run.updated_at = timefmt::store_now();
    store().insert_workflow(run);
  }
  const auto begin = Clock::now();
  const Reply stop = request("workflow.stop", {{"run_id", "run-80"}});
  EXPECT_LT(Clock::now() - begin, 10s) << "the phases are stopped together";
  ASSERT_TRUE(stop.response.has_value());
  EXPECT_TRUE(stop.ok()) << stop.error();
  EXPECT_EQ(stop.response->data->at("run").at("state"), "stopped");
  for (const Value& s : phases) {
    EXPECT_TRUE(group_ended(s));
    EXPECT_EQ(status_of(s), "stopped");
  }
}

// Requests in flight when the shutdown begins get their replies, or a refusal, never the end
// of their connection.
TEST_F(Ends, TailsAndASendInFlightAtShutdown) {
  const Value reader = deaf_reader("tail", "exec cat >/dev/null");
  const std::string chunk(8192, 'c');
  for (int i = 0; i < 200; ++i) call("session.send", {{"target", reader["id"]}, {"message", chunk}, {"enter", false}});
  const Value deaf = deaf_reader("deaf");
  std::vector<std::future<Reply>> tails;
  for (int i = 0; i < 4; ++i) tails.push_back(request_async("transcript.tail", {{"target", reader["id"]}, {"limit", 200}}));
  auto send = request_async("session.send", send_payload(deaf, 'z'));
  std::this_thread::sleep_for(100ms);
  expect_shutdown_reply(request("daemon.shutdown"));
  for (auto& tail : tails) {
    const Reply reply = tail.get();
    ASSERT_TRUE(reply.response.has_value()) << "a tail got no reply";
    if (!reply.ok()) {
      EXPECT_EQ(reply.error(), kShuttingDown);
    }
  }
  const Reply sent = send.get();
  ASSERT_TRUE(sent.response.has_value()) << "the send got no reply";
  EXPECT_EQ(sent.error(), "session " + deaf["id"].get<std::string>() + " is not live");
  expect_daemon_ended();
  EXPECT_TRUE(group_ended(deaf));
  EXPECT_TRUE(group_ended(reader));
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
