// vimod as a program: start-up, its refusals, its log, and both ways of stopping it.
#include <sys/stat.h>

#include "daemon/daemon_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using json::Value;

class Lifecycle : public DaemonTest {
 protected:
  std::vector<db::EventRecord> events() { return store().list_events(100); }
  // The daemon takes connections and answers.
  bool answers() {
    try {
      return call("runtime.status").is_object();
    } catch (const std::exception&) {
      return false;
    }
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.kind);
    return out;
  }
};

TEST_F(Lifecycle, ShutdownRequestStopsInOrder) {
  const pid_t pid = start_ready();
  EXPECT_EQ(call("daemon.shutdown", {{"why", "test"}}), Value({{"ok", true}}));
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  const auto list = events();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].kind, "daemon.shutdown_requested");
  EXPECT_EQ(list[0].message, "shutdown requested");
  EXPECT_EQ(list[0].payload, Value({{"why", "test"}}));
  EXPECT_FALSE(list[0].subject_id.has_value());
  EXPECT_EQ(list[1].kind, "daemon.shutdown");
  EXPECT_EQ(list[1].message, "runtime daemon stopped");
  EXPECT_EQ(list[1].payload, nullptr);
}

TEST_F(Lifecycle, InterruptStopsInOrder) {
  const pid_t pid = start_ready();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
  EXPECT_EQ(kinds(), std::vector<std::string>{"daemon.shutdown"});
  // The store and its runtime id outlive the daemon; the next one keeps them.
  const std::string runtime_id = store().runtime_id();
  start_ready();
  EXPECT_EQ(call("runtime.status")["runtime_id"], runtime_id);
}

TEST_F(Lifecycle, SecondDaemonIsRefusedWhileTheFirstAnswers) {
  start_ready();
  const std::string before = call("runtime.status")["runtime_id"];
  const pid_t second = start();
  EXPECT_EQ(wait_exit(second), 1);
  EXPECT_EQ(read_file(err_path()), "Error: vimod is already running for profile p\n");
  EXPECT_EQ(call("runtime.status")["runtime_id"], before);
  EXPECT_TRUE(fs::is_socket(socket_path()));
}

TEST_F(Lifecycle, LeftoverSocketIsReplaced) {
  fs::create_directories(root_ / "s");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // a socket file nobody serves, as a killed daemon leaves it
  start_ready();
  EXPECT_EQ(call("runtime.status")["live_sessions"], 0);
}

// A socket that takes connections is some process's, whichever profile or user it serves: it
// stays, and the start-up fails naming it.
TEST_F(Lifecycle, LiveSocketAtTheSocketPathIsLeftInPlace) {
  const auto listen_at = [](const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd, 4), 0);
    return fd;
  };
  const auto refused = [&](const fs::path& socket, const std::map<std::string, std::string>& env) {
    fs::remove(err_path());
    EXPECT_EQ(wait_exit(start({"--profile", kProfile}, env)), 1) << socket;
    EXPECT_EQ(read_file(err_path()), "Error: another process is listening at runtime socket " + socket.string() + "\n");
    EXPECT_TRUE(fs::is_socket(socket));
    const int probe = connect_unix(socket);
    EXPECT_GE(probe, 0) << "the listener still takes connections";
    if (probe >= 0) ::close(probe);
  };

  // A listener that is not a daemon at all.
  fs::create_directories(root_ / "s");
  const int other = listen_at(socket_path());
  refused(socket_path(), {});
  ::close(other);
  fs::remove(socket_path());

  // A daemon of the same profile name under another runtime root, sharing the socket directory:
  // the profile lock cannot tell them apart.
  const pid_t first = start_ready();
  const std::string runtime_id = call("runtime.status")["runtime_id"];
  refused(socket_path(), {{"VIMO_RUNTIME_ROOT", (root_ / "rt2").string()}});
  EXPECT_EQ(call("runtime.status")["runtime_id"], runtime_id);
  call("daemon.shutdown");
  EXPECT_EQ(wait_exit(first), 0);

  if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another user";
  // A listener of another user, in a directory that user may reach and write.
  char tmpl[] = "/tmp/vdo-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path shared = tmpl;
  ::chmod(shared.c_str(), 0777);
  const fs::path theirs = shared / "x.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t listener = ::fork();
  if (listener == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = listen_at(theirs);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(fd < 0);
  }
  pids_.push_back(listener);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  refused(theirs, {{"VIMO_PROFILE", kProfile}, {"VIMO_RUNTIME_SOCKET", theirs.string()}});
  std::error_code ignored;
  fs::remove_all(shared, ignored);
}

// A daemon killed without its shutdown leaves rows that say "running"; the next start-up
// records them as the shutdown would have, before the first request is answered.
TEST_F(Lifecycle, SessionsLeftLiveByAKilledDaemonAreStoppedOnRestart) {
  const pid_t pid = start_ready();
  const Value spawned = call("session.spawn", {{"engine", "shell"}, {"command", "sleep 30"}, {"title", "t"}})["session"];
  const std::string live = spawned["id"];
  {
    db::RuntimeDb db = store();
    db::SessionRecord waiting = *db.get_session(live);
    waiting.id = "waiting-row";
    waiting.status = "waiting";
    db.insert_session(waiting);
    db::SessionRecord done = waiting;
    done.id = "done-row";
    done.status = "done";
    done.exit_code = 0;
    db.insert_session(done);
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(wait_exit(pid), -1) << "ended by the signal";
  // The session's program outlives the daemon in its own process group.
  ::kill(-spawned["pid"].get<pid_t>(), SIGKILL);
  start_ready();

  std::map<std::string, std::string> statuses;
  const Value listed = call("session.list");
  for (const auto& s : listed["sessions"]) statuses[s["id"]] = s["status"];
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{live, "stopped"}, {"waiting-row", "stopped"}, {"done-row", "done"}}));
  std::map<std::string, std::pair<std::string, Value>> stopped;
  for (const auto& e : events())
    if (e.kind == "session.stopped") stopped[*e.subject_id] = {e.message, e.payload};
  const std::pair<std::string, Value> expected{
      "session stopped at start-up: the daemon that ran it ended unexpectedly", Value({{"signal", 15}})};
  EXPECT_EQ(stopped, (std::map<std::string, std::pair<std::string, Value>>{{live, expected}, {"waiting-row", expected}}));
}

// A program that ignores the hang-up outlives a daemon killed without its shutdown; the next
// daemon ends its process group before the row says "stopped". A live process that holds the
// pid of another row, but is no session's, is left alone.
TEST_F(Lifecycle, ProgramsThatOutliveAKilledDaemonAreEndedByTheNext) {
  // Gone, or a zombie that nobody reaps here.
  const auto ended = [](pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
  };
  const pid_t daemon = start_ready();
  const Value spawned = call("session.spawn", {{"engine", "shell"},
                                               {"command", "trap '' HUP TERM; echo armed; while :; do sleep 1; done"},
                                               {"title", "stubborn"}})["session"];
  const std::string id = spawned["id"];
  const pid_t program = spawned["pid"].get<pid_t>();
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : store().transcript_after(id, 0, 1000))
      if (c.chunk.find("armed") != std::string::npos) return true;
    return false;
  }));

  vimo::testing::RunOptions o;
  o.sink = vimo::testing::StdoutSink::Inherit;
  o.collect_stderr = false;
  const pid_t stranger = vimo::testing::spawn({"/bin/sleep", "60"}, vimo::testing::current_env(), o).pid;
  pids_.push_back(stranger);
  {
    db::RuntimeDb db = store();
    db::SessionRecord other = *db.get_session(id);
    other.id = "pid-taken-by-another";
    other.pid = uint32_t(stranger);
    db.insert_session(other);
  }

  ASSERT_EQ(::kill(daemon, SIGKILL), 0);
  EXPECT_EQ(wait_exit(daemon), -1) << "ended by the signal";
  ASSERT_FALSE(ended(program)) << "the program outlived its daemon";
  start_ready();
  EXPECT_TRUE(eventually([&] { return ended(program); }));
  ::kill(-program, SIGKILL);  // whatever the outcome, nothing is left running
  EXPECT_FALSE(ended(stranger));
  std::map<std::string, std::string> statuses;
  const Value listed = call("session.list");
  for (const auto& s : listed["sessions"]) statuses[s["id"]] = s["status"];
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{id, "stopped"}, {"pid-taken-by-another", "stopped"}}));
}

// The end-of-suite check names a daemon of this build that carries the suite's mark, and
// passes over one that carries another mark (a developer's own, another checkout's).
TEST_F(Lifecycle, EndOfSuiteCheckCountsOnlyTheSuitesDaemons) {
  const std::string mark = root_.string();
  const pid_t pid = start_ready({"--profile", kProfile}, {{"VIMO_TEST_SUITE", mark}});
  const auto check = [&](const std::string& suite) {
    vimo::testing::RunOptions o;
    o.limit = 60s;
    return vimo::testing::run_program({"/bin/sh", VIMO_NO_DAEMON_LEFT_SCRIPT, vimod_path().string(), suite},
                                      vimo::testing::current_env(), o);
  };
  const auto left = check(mark);
  EXPECT_EQ(left.status, 1);
  EXPECT_NE(left.out.find("left running: pid " + std::to_string(pid) + ":"), std::string::npos) << left.out;
  const auto other = check(mark + "-another");
  EXPECT_EQ(other.status, 0) << other.out;
}

// The readiness channel is only a pipe above the standard descriptors. A standard one named
// as the channel stays open and keeps its use: closed, its number would go to the next
// connection, which would then get the log.
TEST_F(Lifecycle, ReadinessChannelIsOnlyAPipeAboveTheStandardDescriptors) {
  struct Case {
    const char* name;
    int fd;
    bool pipe;  // else a regular file
    bool used;
  };
  const std::vector<Case> cases = {
      {"standard input", 0, true, false},  {"standard output", 1, true, false},
      {"standard error", 2, true, false},  {"a regular file", 3, false, false},
      {"a pipe above them", 3, true, true},
  };
  // Puts `from` at `to` in the child, open across the exec.
  const auto place = [](int from, int to) {
    if (from == to) {
      ::fcntl(to, F_SETFD, 0);
    } else {
      ::dup2(from, to);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(socket_path());
    int ends[2];
    const fs::path file = root_ / "channel-file";
    if (c.pipe) {
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    } else {
      std::ofstream(file).close();
      ends[0] = -1;
      ends[1] = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    }
    vimo::testing::RunOptions o;
    o.sink = vimo::testing::StdoutSink::Inherit;
    o.collect_stderr = false;
    o.in_child = [&, out = log_path(), err = err_path()] {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600), 2);
      place(ends[1], c.fd);
    };
    const std::vector<std::string> argv{vimod_path().string(), "--profile", kProfile};
    const pid_t pid =
        vimo::testing::spawn(argv, vimo::testing::current_env({{"VIMOD_READY_FD", std::to_string(c.fd)}}), o).pid;
    pids_.push_back(pid);
    ::close(ends[1]);
    ASSERT_TRUE(eventually([&] { return answers(); })) << read_file(err_path());

    if (c.pipe) {
      // The word goes out before the first connection is served; the channel then closes.
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(ends[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
      const bool closed = n == 0;  // else nothing more waiting, and still open
      EXPECT_EQ(closed, c.used) << got;
      if (c.used) {
        EXPECT_EQ(got, "R");
      }
      if (c.fd == 1) {
        EXPECT_NE(got.find("vimod listening"), std::string::npos) << got;
      }
      ::close(ends[0]);
    } else {
      EXPECT_EQ(read_file(file), "");
    }
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(pid), 0);
  }
}

TEST_F(Lifecycle, NonSocketAtTheSocketPathIsKept) {
  fs::create_directories(root_ / "s");
  std::ofstream(socket_path()) << "keep me";
  const pid_t pid = start();
  EXPECT_EQ(wait_exit(pid), 1);
  EXPECT_EQ(read_file(socket_path()), "keep me");
  EXPECT_EQ(read_file(err_path()),
            "Error: bind runtime socket " + socket_path().string() + "\n\nCaused by:\n    Address already in use (os error 98)\n");
}

TEST_F(Lifecycle, FirstStartCreatesPrivateDirectories) {
  start_ready();
  for (const fs::path& dir : {root_ / "rt" / "profiles" / "p", root_ / "rt" / "profiles" / "p" / "logs", root_ / "s"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An existing profile or logs directory is made private; the store files are created 0600;
// a profile directory of another user is refused.
TEST_F(Lifecycle, ExistingDirectoriesAreMadePrivateAndStoreFilesAre0600) {
  const fs::path profile = root_ / "rt" / "profiles" / "p", logs = profile / "logs";
  fs::create_directories(logs);
  ::chmod(profile.c_str(), 0755);
  ::chmod(logs.c_str(), 0775);
  const pid_t pid = start_ready();
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0xFFFFu;
  };
  EXPECT_EQ(mode(profile), 0700u);
  EXPECT_EQ(mode(logs), 0700u);
  for (const std::string suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(db_path().string() + suffix), 0600u) << suffix;
  call("daemon.shutdown");
  ASSERT_EQ(wait_exit(pid), 0);

  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand the directory to another user";
  ASSERT_EQ(::chown(profile.c_str(), 65534, gid_t(-1)), 0);
  EXPECT_EQ(wait_exit(start()), 1);
  EXPECT_EQ(read_file(err_path()), "Error: profile directory " + profile.string() +
                                       " is owned by uid 65534, not by this user\n");
  EXPECT_EQ(mode(profile), 0700u);
}

TEST_F(Lifecycle, CommandLineAndStartUpFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  };
  const std::string missing = (root_ / "nowhere" / "x.sock").string();
  const std::string long_path = (root_ / std::string(104 - root_.string().size() - 1, 'l')).string();
  ASSERT_EQ(long_path.size(), 104u);
  const std::string a_file = (root_ / "a-file").string();
  std::ofstream(a_file) << "x";
  const std::vector<Case> cases = {
      {"hyphens only", {"--profile=---"}, {}, 1, "Error: profile name has no usable characters\n"},
      {"missing socket directory", {"--profile", "p"}, {{"VIMO_PROFILE", "p"}, {"VIMO_RUNTIME_SOCKET", missing}}, 1,
       "Error: bind runtime socket " + missing + "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {"socket path too long", {"--profile", "p"}, {{"VIMO_PROFILE", "p"}, {"VIMO_RUNTIME_SOCKET", long_path}}, 1,
       "Error: bind runtime socket " + long_path + "\n\nCaused by:\n    path must be shorter than SUN_LEN\n"},
      {"socket directory is a file", {"--profile", "p"}, {{"VIMO_RUNTIME_SOCKET_DIR", a_file}}, 1,
       "Error: cannot create socket directory " + a_file + "\n\nCaused by:\n    File exists (os error 17)\n"},
  };
  for (const Case& c : cases) {
    fs::remove(err_path());
    EXPECT_EQ(wait_exit(start(c.args, c.env)), c.status) << c.name;
    EXPECT_EQ(read_file(err_path()), c.err) << c.name;
  }
  EXPECT_EQ(log(), "") << "nothing is listening, so nothing is logged";
  // The store was opened before the bind failed, and stays.
  EXPECT_TRUE(fs::exists(db_path()));
}

TEST_F(Lifecycle, HelpAndUsageErrors) {
  EXPECT_EQ(wait_exit(start({"--help"})), 0);
  EXPECT_EQ(log().rfind("Run the profile-isolated Vimo CLI runtime daemon.\n", 0), 0u) << log();
  EXPECT_NE(log().find("--profile <PROFILE>"), std::string::npos);
  EXPECT_EQ(wait_exit(start({"--bogus"})), 2);
  EXPECT_NE(read_file(err_path()), "");
}

TEST_F(Lifecycle, DefaultProfileIsCli) {
  const pid_t pid = start({});
  EXPECT_TRUE(eventually([&] { return fs::is_socket(root_ / "s" / "cli.sock"); }));
  EXPECT_TRUE(eventually([&] { return log().find("vimod listening profile=cli ") != std::string::npos; }));
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid), 0);
}

TEST_F(Lifecycle, LogFilterAndColour) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool listening;
  };
  const std::vector<Case> cases = {
      {"warn", {{"SPDLOG_LEVEL", "warn"}}, false},
      {"empty", {{"SPDLOG_LEVEL", ""}}, false},
      {"unparsable", {{"SPDLOG_LEVEL", "vimod=loud"}}, true},
      {"daemon target", {{"SPDLOG_LEVEL", "off,vimo_runtime::daemon=info"}}, true},
      // Colour is for a terminal: the log file gets none, whatever NO_COLOR says.
      {"empty NO_COLOR, a file", {{"NO_COLOR", ""}}, true},
  };
  for (const Case& c : cases) {
    fs::remove(log_path());
    const pid_t pid = start({"--profile", "p"}, c.env);
    // The socket file exists from the bind on, but takes connections only once the daemon listens.
    ASSERT_TRUE(eventually([&] { return answers(); })) << c.name;
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_exit(pid), 0) << c.name;
    const std::string text = log();
    EXPECT_EQ(text.find("vimod listening") != std::string::npos, c.listening) << c.name << ": " << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << c.name << ": " << text;
  }
}

// On a terminal the level word is coloured.
TEST_F(Lifecycle, LogOnATerminalIsColoured) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  vimo::testing::RunOptions o;
  o.sink = vimo::testing::StdoutSink::Inherit;
  o.collect_stderr = false;
  o.in_child = [&terminal] { ::dup2(::open(terminal.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC), 1); };
  const pid_t pid = vimo::testing::spawn({vimod_program_.string(), "--profile", "p"},
                                         vimo::testing::current_env({{"NO_COLOR", ""}}), o).pid;
  pids_.push_back(pid);
  std::string shown;
  const bool listening = eventually([&] {
    pollfd p{master, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) shown.append(buf, size_t(n));
    }
    return shown.find("vimod listening") != std::string::npos;
  });
  EXPECT_TRUE(listening) << shown;
  EXPECT_NE(shown.find("Z \x1b[32m INFO\x1b[m vimod listening"), std::string::npos) << shown;
  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_exit(pid), 0);
  ::close(master);
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
