// Session requests that wait on their programs never hold up other clients: while each slow
// thing of the table runs on a real daemon, a "runtime.status" from another client is answered
// within 1 s, and the slow thing itself still has its own outcome.
#include <future>

#include "daemon_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using Clock = std::chrono::steady_clock;
using json::Value;

enum class Probe { Answered, Closed, Stalled };

// One "runtime.status" on a connection of its own. A daemon that has ended (it closed the
// connection, or nothing listens any more) is no stall; one that is silent for 1 s is.
Probe probe_status(const fs::path& socket) {
  const int fd = connect_unix(socket);
  if (fd < 0) return Probe::Closed;
  send_all(fd, frame(protocol::encode_request({"probe", 1, "runtime.status", nullptr})));
  pollfd p{fd, POLLIN, 0};
  Probe outcome = Probe::Stalled;
  if (::poll(&p, 1, 1000) == 1) {
    char byte;
    outcome = ::recv(fd, &byte, 1, MSG_PEEK) == 1 ? Probe::Answered : Probe::Closed;
  }
  ::close(fd);
  return outcome;
}

struct Probes {
  int answered = 0;
  int closed = 0;
  int stalled = 0;
};

// Runs `action` on a thread of its own and probes the daemon every 200 ms until it is done.
template <typename T>
std::pair<T, Probes> while_probing(const fs::path& socket, std::function<T()> action) {
  std::future<T> done = std::async(std::launch::async, std::move(action));
  Probes probes;
  do {
    switch (probe_status(socket)) {
      case Probe::Answered: ++probes.answered; break;
      case Probe::Closed: ++probes.closed; break;
      case Probe::Stalled: ++probes.stalled; break;
    }
  } while (done.wait_for(200ms) != std::future_status::ready);
  return {done.get(), probes};
}

struct Outcome {
  std::string error;  // empty on success
  Value data;
  std::chrono::milliseconds took{0};
};

class NeverStallsSessions : public DaemonTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "zdot");
    // No user start-up file runs in the sessions' login shells.
    ::setenv("ZDOTDIR", (root_ / "zdot").c_str(), 1);
  }

  Value spawn_shell(const std::string& command) {
    return call("session.spawn", {{"engine", "shell"}, {"command", command}, {"title", "t"}})["session"];
  }

  // A request through the client library, with its own time-out, timed from the start.
  Outcome timed_call(const std::string& kind, const Value& payload) {
    Outcome out;
    const auto start = Clock::now();
    try {
      out.data = call(kind, payload);
    } catch (const client::RuntimeClientError& e) {
      out.error = e.detail();
    }
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return out;
  }

  std::vector<db::EventRecord> events_of(const std::string& kind, const std::string& subject) {
    std::vector<db::EventRecord> out;
    for (auto& e : store().list_events(100000))
      if (e.kind == kind && e.subject_id == subject) out.push_back(e);
    return out;
  }

  std::string stdin_text(const std::string& id) {
    std::string all;
    for (const auto& c : store().transcript_after(id, 0, 1000000))
      if (c.stream == "stdin") all += c.chunk;
    return all;
  }

  // A program that has ended is gone or waits only to be reaped.
  static bool has_ended(uint32_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  }
};

constexpr size_t kMessageSize = 200000;  // far more than a terminal holds unread

// Each row runs on a daemon of its own, as a test of its own.
TEST_P(NeverStallsSessions, SlowThingOfSessionsHoldsUpNoOtherClient) {
  start_ready();
  const fs::path typed_file = root_ / "typed";
  // The file a program makes once its terminal is raw: typed input is then kept, not dropped
  // as a line discipline drops an overlong line.
  const auto ready = [&](const std::string& name) { return (root_ / ("ready-" + name)).string(); };

  // Each runs the slow thing and checks its own outcome.
  const std::map<std::string, std::function<void()>> rows = {
      {"SendToAProgramThatReadsNothing",
       [&] {
         // It starts reading only once the send has given up: what it then gets is what was
         // written before the bound, and nothing typed afterwards.
         const std::string id = spawn_shell("stty raw -echo; : > " + ready("quiet") + "; sleep 14; exec cat > " +
                                            typed_file.string())["id"];
         ASSERT_TRUE(eventually([&] { return fs::exists(ready("quiet")); }));
         const auto [sent, probes] = while_probing<Outcome>(socket_path(), [&] {
           return timed_call("session.send", {{"target", id}, {"message", std::string(kMessageSize, 'x')}});
         });
         EXPECT_EQ(probes.stalled, 0);
         EXPECT_GT(probes.answered, 10);
         EXPECT_EQ(sent.error, "timed out");
         EXPECT_GE(sent.took, 9500ms);
         EXPECT_LT(sent.took, 14000ms);
         const auto events = events_of("session.sent", id);
         ASSERT_EQ(events.size(), 1u) << "what was written is recorded";
         const size_t written = events[0].payload.value("bytes", size_t{0});
         EXPECT_GT(written, 0u);
         EXPECT_LT(written, kMessageSize);
         const std::string typed = stdin_text(id);
         EXPECT_EQ(typed.size(), written);
         EXPECT_EQ(typed.find_first_not_of('x'), std::string::npos);
         EXPECT_TRUE(eventually([&] { return read_file(typed_file).size() >= written; }, 20000ms));
         std::this_thread::sleep_for(500ms);
         EXPECT_EQ(read_file(typed_file).size(), written) << "nothing is typed after the bound";
       }},
      {"SendToAProgramThatReads1KiBASecond",
       [&] {
         const std::string id = spawn_shell("stty raw -echo; : > " + ready("slow") +
                                            "; while :; do dd bs=1024 count=1 of=/dev/null 2>/dev/null; sleep 1; done")["id"];
         ASSERT_TRUE(eventually([&] { return fs::exists(ready("slow")); }));
         const auto [sent, probes] = while_probing<Outcome>(socket_path(), [&] {
           return timed_call("session.send", {{"target", id}, {"message", std::string(kMessageSize, 'y')}});
         });
         EXPECT_EQ(probes.stalled, 0);
         EXPECT_EQ(sent.error, "timed out") << "the bound is total: progress does not extend it";
         EXPECT_GE(sent.took, 9500ms);
         EXPECT_LT(sent.took, 14000ms);
         call("session.kill", {{"target", id}, {"hard", true}});
       }},
      {"BroadcastToTwoThatReadNothingAndOneThatReads",
       [&] {
         const auto member = [&](const std::string& command) {
           return call("session.spawn", {{"engine", "shell"}, {"command", command}, {"team_name", "b"}})["session"]
               ["id"]
                   .get<std::string>();
         };
         const std::string reader = member("stty raw -echo; : > " + ready("reader") + "; exec cat > /dev/null");
         for (const char* name : {"deaf1", "deaf2"}) member("stty raw -echo; : > " + ready(name) + "; sleep 1000");
         ASSERT_TRUE(eventually([&] {
           return fs::exists(ready("reader")) && fs::exists(ready("deaf1")) && fs::exists(ready("deaf2"));
         }));
         const auto [broadcast, probes] = while_probing<Outcome>(socket_path(), [&] {
           return timed_call("session.broadcast", {{"message", std::string(kMessageSize, 'z')}, {"team", "b"}});
         });
         EXPECT_EQ(probes.stalled, 0);
         EXPECT_EQ(broadcast.error, "");
         EXPECT_EQ(broadcast.data["sent"], Value::array({reader})) << "the others timed out";
         EXPECT_LT(broadcast.took, 14000ms) << "the deliveries wait together, not one after another";
       }},
      {"SoftKillsOfTenProgramsThatIgnoreHupAndTerm",
       [&] {
         std::vector<Value> sessions;
         for (int i = 0; i < 10; ++i) sessions.push_back(spawn_shell("trap '' HUP TERM; exec sleep 1000"));
         const auto [kills, probes] = while_probing<std::vector<Outcome>>(socket_path(), [&] {
           std::vector<std::future<Outcome>> pending;
           for (const Value& s : sessions)
             pending.push_back(std::async(std::launch::async, [&, id = s["id"].get<std::string>()] {
               Outcome out = timed_call("session.kill", {{"target", id}});
               // Looked at as soon as the reply is in: the program must have ended by then.
               out.data["ended"] = has_ended(s["pid"].get<uint32_t>());
               return out;
             }));
           std::vector<Outcome> out;
           for (auto& f : pending) out.push_back(f.get());
           return out;
         });
         EXPECT_EQ(probes.stalled, 0);
         for (const Outcome& kill : kills) {
           EXPECT_EQ(kill.error, "");
           EXPECT_EQ(kill.data["status"], "stopped");
           EXPECT_EQ(kill.data["ended"], true) << "the reply comes once the program has ended";
         }
       }},
      {"ShutdownWith300SessionsHalfIgnoringHupAndTerm",
       [&] {
         // Spawned by ten clients at once, which is quicker than one after another.
         std::vector<std::future<std::vector<Value>>> spawning;
         for (int client = 0; client < 10; ++client)
           spawning.push_back(std::async(std::launch::async, [&] {
             std::vector<Value> some;
             for (int i = 0; i < 30; ++i)
               some.push_back(spawn_shell(i % 2 ? "trap '' HUP TERM; exec sleep 1000" : "exec sleep 1000"));
             return some;
           }));
         std::vector<Value> sessions;
         for (auto& f : spawning)
           for (Value& s : f.get()) sessions.push_back(std::move(s));
         const auto [stop, probes] = while_probing<Outcome>(socket_path(), [&] {
           return timed_call("daemon.shutdown", Value::object());
         });
         EXPECT_EQ(probes.stalled, 0);
         EXPECT_EQ(stop.error, "");
         EXPECT_EQ(stop.data, Value({{"ok", true}}));
         EXPECT_LT(stop.took, 10000ms) << "well within the client's time-out";
         ASSERT_EQ(wait_exit(pids_.front()), 0);
         auto db = store();
         for (const Value& s : sessions) {
           EXPECT_TRUE(has_ended(s["pid"].get<uint32_t>()));
           EXPECT_EQ(db.get_session(s["id"].get<std::string>())->status, "stopped");
         }
       }},
  };
  rows.at(GetParam())();
}

INSTANTIATE_TEST_SUITE_P(Rows, NeverStallsSessions,
                         ::testing::Values("SendToAProgramThatReadsNothing", "SendToAProgramThatReads1KiBASecond",
                                           "BroadcastToTwoThatReadNothingAndOneThatReads",
                                           "SoftKillsOfTenProgramsThatIgnoreHupAndTerm",
                                           "ShutdownWith300SessionsHalfIgnoringHupAndTerm"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace vimo::runtime::daemon::testing
