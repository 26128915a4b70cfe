// Every way a session ends, on a real daemon with real programs: whichever causes meet, no
// process of the session lives after its end, its row tells how it ended, and every client
// gets a reply (never the end of the connection instead).
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <tuple>

#include "sessions/sessions_test_support.hpp"
#include "vimo/runtime/db/sqlite.hpp"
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

  // The pid a program wrote to `file`, once it has.
  pid_t pid_written_to(const fs::path& file) {
    EXPECT_TRUE(eventually([&] { return !read_file(file).empty() && read_file(file).back() == '\n'; }, 10000ms));
    return pid_t(std::stol(read_file(file)));
  }

  // The row as a daemon older than the record of the leader's start wrote it, with `and_set`.
  void forget_start(const Value& session, const std::string& and_set) {
    auto store = db::sqlite::Connection::open(db_path().string(), SQLITE_OPEN_READWRITE);
    store.exec(("UPDATE sessions SET pid_boot_id = NULL, pid_start_ticks = NULL" + and_set + " WHERE id = '" +
                session["id"].get<std::string>() + "'")
                   .c_str());
  }

  // A copy of sleep called "vimod": a program like any other, whatever its name.
  std::string named_vimod() {
    const fs::path dir = root_ / "named";
    fs::create_directories(dir);
    fs::copy_file("/bin/sleep", dir / "vimod", fs::copy_options::overwrite_existing);
    return (dir / "vimod").string();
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

// A spawn whose row waits for a busy store when the shutdown begins: its program waits with it
// and the shutdown finds nothing live; once the row is stored the program runs and is stopped,
// and the spawn says the daemon is shutting down.
TEST_F(Ends, ASpawnCaughtByASignalledShutdown) {
  const fs::path pid_file = root_ / "spawned-pid";
  const std::vector<pid_t> before = daemon_children(daemon_);
  hold_store();
  auto spawn = request_async("session.spawn", {{"engine", "shell"}, {"title", "late"},
                                               {"command", "echo $$ > " + pid_file.string() + "; " + kDeaf}});
  ASSERT_TRUE(eventually([&] { return daemon_children(daemon_).size() > before.size(); }));
  std::this_thread::sleep_for(300ms);  // a program that ran would have written its pid
  EXPECT_FALSE(fs::exists(pid_file)) << "the program ran before its row was stored";
  ASSERT_EQ(::kill(daemon_, SIGTERM), 0);
  std::this_thread::sleep_for(1s);
  release_store();
  const Reply spawned = spawn.get();
  ASSERT_TRUE(spawned.response.has_value()) << "the spawn got no reply";
  EXPECT_EQ(spawned.error(), kShuttingDown);
  expect_daemon_ended();
  const auto rows = store().list_sessions();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].pid.has_value());
  const pid_t program = pid_t(*rows[0].pid);
  EXPECT_TRUE(has_ended(uint32_t(program))) << "the program outlived the daemon";
  EXPECT_FALSE(core::pty::group_has_members(program));
  EXPECT_EQ(rows[0].status, "stopped");
  EXPECT_EQ(events_of("session.stopped", rows[0].id).size(), 1u);
}

// A daemon killed outright leaves its sessions running. The next daemon ends what still runs
// of each, found by the terminal session its leader made, before the row says "stopped"; what
// left that session, another user's process, another profile's daemon and a process that holds
// the leader's pid by now (a start other than the one recorded) are left alone.
TEST_F(Ends, WhatOutlivesACrash) {
  const std::string vimod = fs::absolute(vimod_program_).string();
  const std::string vimo = (fs::absolute(vimod_program_).parent_path() / "vimo").string();
  const bool as_root = ::geteuid() == 0;
  if (!as_root) std::fprintf(stderr, "skipped row \"another user's process\": it needs root to start one\n");
  struct Case {
    std::string name;
    bool ends;
    // Writes the pid of the program whose fate is checked to the file it is given.
    std::function<std::string(const std::string& pid_file)> command;
    Value env = Value::array();
    // Run once the daemon has been killed: what happens to the session meanwhile.
    std::function<void(const Value& session)> after_crash = {};
    std::string daemon_of = {};  // the fate is that this profile's daemon still answers
    bool spared = false;         // a daemon inside the session: the events and the log tell of it
    std::string status = "stopped";
  };
  const auto deaf = [](const std::string& f) { return "trap '' HUP TERM; echo $$ > " + f + "; exec sleep 1000"; };
  const std::string named_like_the_daemon = named_vimod();
  // The leader's hang-up at the crash ends its shell, which hangs its jobs up: a program that
  // should outlive the restart ignores that hang-up, and only that.
  const auto member = [](const std::string& program) { return program + " & sleep 1000"; };
  std::vector<Case> cases = {
      {.name = "deaf leader", .ends = true, .command = deaf},
      {.name = "member whose leader died",
       .ends = true,
       .command = [&](const std::string& f) {
         return member("sh -c 'trap \"\" HUP TERM; echo $$ > " + f + "; exec sleep 1000'");
       },
       .after_crash =
           [](const Value& s) {
             ::kill(group_of(s), SIGKILL);
             ASSERT_TRUE(eventually([&] { return has_ended(uint32_t(group_of(s))); }));
           }},
      {.name = "cleared environment",
       .ends = true,
       .command = [&](const std::string& f) {
         return member("env -i /bin/sh -c 'trap \"\" HUP TERM; echo $$ > " + f + "; exec /bin/sleep 1000'");
       }},
      {.name = "emptied session variable",
       .ends = true,
       .command = deaf,
       .env = Value::array({Value::array({"VIMO_SESSION_ID", ""})})},
      {.name = "a program named like the daemon",
       .ends = true,
       .command = [&](const std::string& f) {
         return member("sh -c 'trap \"\" HUP TERM; echo $$ > " + f + "; exec " + named_like_the_daemon + " 1000'");
       }},
      {.name = "left the session",
       .ends = false,
       .command = [&](const std::string& f) { return member("setsid sh -c 'echo $$ > " + f + "; exec sleep 1000'"); }},
      {.name = "pid taken by another start",
       .ends = false,
       .command = deaf,
       .after_crash =
           [this](const Value& s) {
             auto store = db::sqlite::Connection::open(db_path().string(), SQLITE_OPEN_READWRITE);
             store.exec(("UPDATE sessions SET pid_start_ticks = pid_start_ticks + 1 WHERE id = '" +
                         s["id"].get<std::string>() + "'")
                            .c_str());
           }},
      // A row from before the leader's start was recorded: the holder of its pid started with the
      // row, or it cannot be told whose the programs are, and the row says they were left alone.
      {.name = "row without the leader's start",
       .ends = true,
       .command = deaf,
       .after_crash = [this](const Value& s) { forget_start(s, ""); }},
      {.name = "row without the leader's start, created long before",
       .ends = false,
       .command = deaf,
       .after_crash = [this](const Value& s) { forget_start(s, ", created_at = '2001-01-01T00:00:00+00:00'"); },
       .status = "left alone"},
      {.name = "another profile's daemon, started by hand",
       .ends = false,
       .command = [&](const std::string&) {
         return member("sh -c 'trap \"\" HUP; exec env -u VIMO_RUNTIME_SOCKET " + vimod + " --profile q' >/dev/null 2>&1");
       },
       .daemon_of = "q",
       .spared = true},
      {.name = "another profile's daemon, started by a client",
       .ends = false,
       .command = [&](const std::string&) {
         return "env -u VIMO_RUNTIME_SOCKET " + vimo + " --profile q2 daemon start >/dev/null 2>&1; sleep 1000";
       },
       .daemon_of = "q2"},
  };
  if (as_root)
    cases.push_back({.name = "another user's process",
                     .ends = false,
                     .command = [&](const std::string& f) {
                       return member("sh -c 'trap \"\" HUP; echo $$ > " + f +
                                     "; exec setpriv --reuid=65534 --regid=65534 --clear-groups sleep 1000'");
                     }});

  const auto answers = [](const std::string& profile) {
    try {
      client::RuntimeClient::create(profile).call("runtime.status", Value::object());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::vector<Value> sessions;
  std::vector<pid_t> programs;
  for (const Case& c : cases) {
    const fs::path file = root_ / ("pid-" + std::to_string(sessions.size()));
    sessions.push_back(
        spawn({{"engine", "shell"}, {"title", c.name}, {"command", c.command(file.string())}, {"env", c.env}}));
    if (!c.daemon_of.empty()) {
      EXPECT_TRUE(eventually([&] { return answers(c.daemon_of); }, 10000ms)) << c.name;
      programs.push_back(0);
    } else {
      programs.push_back(pid_written_to(file));
    }
  }
  std::this_thread::sleep_for(300ms);  // every trap is set
  ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
  wait_exit(daemon_);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].after_crash) cases[i].after_crash(sessions[i]);
    EXPECT_EQ(status_of(sessions[i]), "running") << cases[i].name;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (programs[i]) {
      EXPECT_FALSE(has_ended(uint32_t(programs[i]))) << cases[i].name << " ended with its daemon";
    }
  }

  daemon_ = start_ready();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(status_of(sessions[i]), cases[i].status);
    const bool ended = cases[i].daemon_of.empty() ? has_ended(uint32_t(programs[i])) : !answers(cases[i].daemon_of);
    EXPECT_EQ(ended, cases[i].ends) << (ended ? "ended" : "still running") << " once the new daemon answered";
    const std::string id = sessions[i]["id"];
    if (cases[i].status == "left alone") {
      EXPECT_NE(log().find("were left alone, they cannot be told from another's session_id=" + id +
                           " pids=" + std::to_string(programs[i])),
                std::string::npos)
          << log();
      // Nothing was signalled: its event says it was left alone, not stopped.
      EXPECT_TRUE(events_of("session.stopped", id).empty());
      const auto alone = events_of("session.left_alone", id);
      EXPECT_EQ(alone.size(), 1u);
      if (!alone.empty()) {
        EXPECT_EQ(alone[0].payload, Value({{"pids", Value::array({programs[i]})}}));
      }
    } else {
      // No shutdown stopped it: the event says what did.
      const auto stopped = events_of("session.stopped", id);
      ASSERT_EQ(stopped.size(), 1u);
      EXPECT_EQ(stopped[0].message, "session stopped at start-up: the daemon that ran it ended unexpectedly");
    }
    const auto spared = events_of("session.spared", id);
    EXPECT_EQ(spared.size(), cases[i].spared ? 1u : 0u);
    if (cases[i].spared && !spared.empty()) {
      EXPECT_EQ(spared[0].payload["pids"].size(), 1u) << spared[0].payload;
      EXPECT_NE(log().find("daemons inside a session left live were left running, they serve sessions of their own "
                           "session_id=" + id),
                std::string::npos)
          << log();
    }
  }
  for (const pid_t program : programs)
    if (program) ::kill(program, SIGKILL);
}

// A hard kill ends every member, one whose program is called "vimod" as well (in a process
// group of its own, deaf to the hang-up its leader's end brings).
TEST_F(Ends, AHardKillEndsAProgramNamedLikeTheDaemon) {
  const fs::path file = root_ / "pid-named";
  const Value s =
      spawn_shell("set -m; trap '' HUP; " + named_vimod() + " 1000 & echo $! > " + file.string() + "; wait");
  const pid_t named = pid_written_to(file);
  const Reply kill = request("session.kill", {{"target", s["id"]}, {"hard", true}});
  EXPECT_TRUE(kill.ok()) << kill.error();
  EXPECT_TRUE(has_ended(uint32_t(named))) << "the row says killed while it runs";
  EXPECT_EQ(status_of(s), "killed");
  ::kill(named, SIGKILL);
}

// A supervisor deaf to the polite signals that starts its worker again, in a process group of its
// own, whenever it is signalled: whatever ends the session, nothing of its terminal session is
// left running once the stop is done, and the row says how it ended.
TEST_F(Ends, ASupervisorRestartingItsWorkerInANewGroup) {
  const fs::path script = root_ / "supervisor.sh";
  // Job control puts every background job in a process group of its own.
  std::ofstream(script) << ("set -m\n"
             "start() { sleep 1000 & }\n"
             "trap start HUP TERM\n"
             "start\n"
             "echo supervising\n"
                            "while :; do wait; done\n");
  const auto members_of = [](pid_t sid) {
    std::vector<pid_t> members;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      const auto stat = core::pty::process_stat(pid_t(std::stol(name)));
      if (stat && stat->lives() && stat->session == sid) members.push_back(pid_t(std::stol(name)));
    }
    return members;
  };
  struct Case {
    std::string name;
    std::function<void(const Value&)> end;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"soft kill",
       [this](const Value& s) {
         const Reply r = request("session.kill", {{"target", s["id"]}});
         EXPECT_TRUE(r.ok()) << r.error();
       },
       "stopped"},
      {"hard kill",
       [this](const Value& s) {
         const Reply r = request("session.kill", {{"target", s["id"]}, {"hard", true}});
         EXPECT_TRUE(r.ok()) << r.error();
       },
       "killed"},
      {"shutdown",
       [this](const Value&) {
         expect_shutdown_reply(request("daemon.shutdown"));
         expect_daemon_ended();
         daemon_ = start_ready();
       },
       "stopped"},
      {"crash restart",
       [this](const Value&) {
         ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
         wait_exit(daemon_);
         daemon_ = start_ready();
       },
       "stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value session = spawn({{"engine", "shell"}, {"title", c.name}, {"command", "bash " + script.string()}});
    const std::string id = session["id"];
    ASSERT_TRUE(eventually([&] { return stream_text(id, "stdout").find("supervising") != std::string::npos; }, 10000ms));
    const pid_t sid = group_of(session);
    ASSERT_GE(members_of(sid).size(), 2u) << "the supervisor and its worker run";
    c.end(session);
    const std::vector<pid_t> left = members_of(sid);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the session still run, the first " << left[0];
    EXPECT_EQ(status_of(session), c.status);
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

// A process that no signal ends in time (the test build spares it every signal of a stop, as a
// program stuck in the kernel on a file system that never answers): the stop says which pid
// outlived it, in the reply and the log, the row never says "stopped", and a delete keeps it.
class UnkillableEnds : public Ends {
 protected:
  UnkillableEnds() { vimod_program_ = vimo::testing::tests_dir() / "vimod-with-faults"; }
};

TEST_F(UnkillableEnds, AProcessThatOutlivesItsStop) {
  const auto start = [&](const std::string& name) {
    const fs::path file = root_ / ("pid-" + name);
    const Value s = spawn({{"engine", "shell"},
                           {"title", name},
                           {"command", "trap '' HUP; echo $$ > " + file.string() + "; exec -a FAULT:unkillable sleep 1000"}});
    return std::pair{s, pid_written_to(file)};
  };
  const auto outlived_in_log = [&](const Value& s, pid_t pid) {
    return log().find("processes of the session outlived its stop session_id=" + s["id"].get<std::string>() +
                      " pids=" + std::to_string(pid)) != std::string::npos;
  };
  const auto [killed, killed_pid] = start("kill");
  const auto [deleted, deleted_pid] = start("delete");
  const auto [left, left_pid] = start("crash");
  std::this_thread::sleep_for(300ms);  // the programs run under their new name

  for (const auto& [kind, s, pid] : {std::tuple{"session.kill", killed, killed_pid},
                                     std::tuple{"session.delete", deleted, deleted_pid}}) {
    SCOPED_TRACE(kind);
    const std::string id = s["id"];
    const Reply stop = request(kind, {{"target", id}});
    EXPECT_EQ(stop.error(), "session " + id + " did not end: process " + std::to_string(pid) + " outlived SIGKILL")
        << (stop.response ? protocol::encode_response(*stop.response) : "no reply");
    EXPECT_EQ(status_of(s), "abandoned");
    EXPECT_TRUE(outlived_in_log(s, pid)) << log();
    EXPECT_FALSE(has_ended(uint32_t(pid)));
    // Asked again while it runs, the same answer, and the row stays.
    EXPECT_EQ(request(kind, {{"target", id}}).error(), stop.error());
    EXPECT_EQ(status_of(s), "abandoned");
  }
  EXPECT_TRUE(events_of("session.deleted", deleted["id"].get<std::string>()).empty());
  EXPECT_EQ(events_of("session.killed", deleted["id"].get<std::string>()).size(), 1u) << "what the delete did";

  ASSERT_EQ(::kill(daemon_, SIGKILL), 0);
  wait_exit(daemon_);
  daemon_ = start_ready();
  EXPECT_EQ(status_of(left), "abandoned");
  EXPECT_TRUE(outlived_in_log(left, left_pid)) << log();
  EXPECT_FALSE(has_ended(uint32_t(left_pid)));
  for (const pid_t pid : {killed_pid, deleted_pid, left_pid}) ::kill(pid, SIGKILL);
}

// A daemon killed once a spawn's row is stored, before its program may run: the next start
// ends the row as never run, not as a session it stopped; a session that did run and ended
// with that daemon reads as stopped at start-up.
TEST_F(UnkillableEnds, ARowWhoseProgramNeverRan) {
  expect_shutdown_reply(request("daemon.shutdown"));
  expect_daemon_ended();
  daemon_ = start_ready({"--profile", kProfile}, {{"VIMO_TEST_DIE_AT_ACCEPT_STEP", "row stored never"}});
  const Value ran = spawn({{"engine", "shell"}, {"title", "ran"}, {"command", "sleep 1000"}});
  const Reply cut = request("session.spawn", {{"engine", "shell"}, {"title", "never"}, {"command", "sleep 1000"}});
  EXPECT_FALSE(cut.response) << "the daemon died before its program ran";
  wait_exit(daemon_);
  ::kill(group_of(ran), SIGKILL);
  daemon_ = start_ready();

  std::map<std::string, std::string> ids;
  const Value listed = call("session.list");
  for (const auto& s : listed["sessions"]) ids[s["title"]] = s["id"];
  ASSERT_EQ(ids.size(), 2u) << listed;
  struct Case {
    std::string title, message;
    Value payload;
  };
  const Case cases[] = {
      {"ran", "session stopped at start-up: the daemon that ran it ended unexpectedly", Value({{"signal", 15}})},
      {"never", "session never ran: the daemon ended before its program started", Value({{"ran", false}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string id = ids[c.title];
    EXPECT_EQ(row(id)->status, "stopped");
    EXPECT_EQ(events_of("session.spawned", id).size(), 1u);
    const auto stopped = events_of("session.stopped", id);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].message, c.message);
    EXPECT_EQ(stopped[0].payload, c.payload);
  }
}

// A session is named by its own title whatever other titles contain it, the live one first.
TEST_F(Ends, ExactTitles) {
  const Value web = spawn({{"engine", "shell"}, {"command", "sleep 1000"}, {"title", "web2"}});
  const Value ended = spawn({{"engine", "shell"}, {"command", "sleep 1000"}, {"title", "b2"}});
  EXPECT_EQ(call("session.kill", {{"target", "b2"}})["session_id"], ended["id"]);
  const Value live = spawn({{"engine", "shell"}, {"command", "sleep 1000"}, {"title", "b2"}});
  EXPECT_EQ(call("session.read", {{"target", "b2"}}).value("session_id", ""), live["id"]);
  EXPECT_EQ(call("session.kill", {{"target", "web2"}})["session_id"], web["id"]);
  EXPECT_EQ(error_of("session.kill", {{"target", "2"}}), "multiple sessions match \"2\" (titled \"b2\", \"b2\", \"web2\"); use a longer id");
}

// Without Enter the message is typed as given: a carriage return alone is Enter, and blanks
// around a message are kept; with Enter, they are trimmed.
TEST_F(Ends, KeysAsGiven) {
  const fs::path got = root_ / "got";
  const Value s = deaf_reader("keys", "head -c 10 > " + got.string() + "; sleep 1000");
  struct Case {
    const char* message;
    bool enter;
    size_t bytes;
  };
  const Case cases[] = {{"\r", false, 1}, {"\t", false, 1}, {" a \n", false, 4}, {"  b  ", true, 2}, {"\tc", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(call("session.send", {{"target", s["id"]}, {"message", c.message}, {"enter", c.enter}}),
              Value({{"bytes", c.bytes}, {"session_id", s["id"]}}));
  }
  EXPECT_TRUE(eventually([&] { return read_file(got) == "\r\t a \nb\n\tc"; })) << read_file(got);
  EXPECT_EQ(stream_text(s["id"], "stdin"), "\r\t a \nb\tc");
  EXPECT_EQ(error_of("session.send", {{"target", s["id"]}, {"message", ""}, {"enter", false}}),
            "missing required string field \"message\"");
  EXPECT_EQ(error_of("session.send", {{"target", s["id"]}, {"message", "\r"}}),
            "missing required string field \"message\"");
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
    const Reply typing = first.get();
    const Reply queued = second.get();
    for (const Reply* reply : {&typing, &queued}) {
      ASSERT_TRUE(reply->response.has_value()) << "the send got no reply";
      EXPECT_LT(reply->at - ended, 1s) << "the send ends with its session, not at its own bound";
    }
    // Nothing of the queued one was typed, and nothing of it is stored.
    EXPECT_EQ(queued.error(), "session " + id + " is not live");
    if (c.status != "(gone)") {
      // Behind the end's records when those are still on their way to the store.
      eventually([&] { return !events_of("session.sent", id).empty(); });
      const auto sent = events_of("session.sent", id);
      ASSERT_EQ(sent.size(), 1u) << "what was written is recorded";
      const std::string stored = stream_text(id, "stdin");
      EXPECT_GT(stored.size(), 0u);
      EXPECT_LT(stored.size(), kLargeSend);
      EXPECT_EQ(stored, std::string(stored.size(), 'x'));
      // The reply says as much as the store holds.
      EXPECT_EQ(typing.error(), "session " + id + " is not live; " + std::to_string(stored.size()) + " of " +
                                    std::to_string(kLargeSend + 1) + " bytes were typed");
    } else {
      EXPECT_TRUE(typing.error().starts_with("session " + id + " is not live; ")) << typing.error();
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
  // It takes the first byte typed, then reads no more: once that byte has come, the send is
  // under way (a send read after the shutdown began is refused "shutting down" instead).
  const fs::path typed = root_ / "typed";
  const Value deaf = deaf_reader("deaf", "head -c 1 > " + typed.string() + "; sleep 1000");
  std::vector<std::future<Reply>> tails;
  for (int i = 0; i < 4; ++i) tails.push_back(request_async("transcript.tail", {{"target", reader["id"]}, {"limit", 200}}));
  auto send = request_async("session.send", send_payload(deaf, 'z'));
  ASSERT_TRUE(eventually([&] { return !read_file(typed).empty(); }, 30000ms)) << "the send never began typing";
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
  // What the terminal took before the end is typed: the reply says how much.
  const std::string not_live = "session " + deaf["id"].get<std::string>() + " is not live; ";
  EXPECT_TRUE(sent.error().starts_with(not_live) && sent.error().ends_with(" of " + std::to_string(kLargeSend + 1) +
                                                                             " bytes were typed"))
      << sent.error();
  expect_daemon_ended();
  EXPECT_TRUE(group_ended(deaf));
  EXPECT_TRUE(group_ended(reader));
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
