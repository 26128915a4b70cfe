// The client starting the real vimod: a start-up failure comes back with the daemon's own
// reason (a directory the client cannot create as an I/O error of its own), and the started
// daemon is not the caller's child.
#include <sys/stat.h>

#include <fstream>

#include "daemon/daemon_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

class StartUp : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    // The test binary has no vimod beside it: the one on PATH is started.
    ::setenv("PATH", vimod_path().parent_path().c_str(), 1);
  }

  // The error of ensure_daemon as displayed (its text begins with its kind's), or "" when it
  // succeeded.
  static std::string start_error(client::StartWait wait = client::StartWait::Bounded) {
    try {
      client::ensure_daemon(kProfile, wait);
      return "";
    } catch (const client::RuntimeClientError& e) {
      return e.what();
    }
  }

  // Stops a daemon that the client started, and waits until its socket is gone.
  void stop_started() {
    call("daemon.shutdown");
    EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(socket_path())); }));
  }
};

TEST_F(StartUp, FailedStartIsReportedWithTheDaemonsReason) {
  const fs::path sockets = root_ / "s";
  const fs::path db = db_path();
  const std::string long_socket = (root_ / std::string(104 - root_.string().size() - 1, 'l')).string();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  };
  // The default socket directory, under TMPDIR, is the one that must be private.
  const fs::path default_sockets = root_ / ("vimo-runtime-" + std::to_string(::geteuid()));
  const auto use_default_sockets = [&] {
    ::unsetenv("VIMO_RUNTIME_SOCKET_DIR");
    ::setenv("TMPDIR", root_.c_str(), 1);
  };
  constexpr std::string_view kNotRunning = "Vimo runtime is not running: ";
  const std::vector<Case> cases = {
      {"socket directory open to others",
       [&] {
         use_default_sockets();
         fs::create_directories(default_sockets);
         ::chmod(default_sockets.c_str(), 0777);
       },
       std::string(kNotRunning) + "socket directory " + default_sockets.string() + " is not private to this user"},
      {"socket directory is a file", [&] { std::ofstream(sockets) << "x"; },
       "i/o error: cannot create socket directory " + sockets.string() + ": File exists (os error 17)"},
      {"profile directory under a file",
       [&] {
         fs::create_directories(root_ / "rt");
         std::ofstream(root_ / "rt" / "profiles") << "x";
       },
       "i/o error: cannot create profile directory " + (root_ / "rt" / "profiles" / kProfile).string() +
           ": Not a directory (os error 20)"},
      {"store is not a database",
       [&] {
         fs::create_directories(db.parent_path());
         std::ofstream(db) << std::string(4096, 'x');
       },
       std::string(kNotRunning) + "open runtime sqlite " + db.string() + ": file is not a database"},
      {"socket path too long",
       [&] {
         ::setenv("VIMO_PROFILE", kProfile, 1);
         ::setenv("VIMO_RUNTIME_SOCKET", long_socket.c_str(), 1);
       },
       std::string(kNotRunning) + "bind runtime socket " + long_socket + ": path must be shorter than SUN_LEN"},
      {"a file at the socket path",
       [&] {
         fs::create_directories(sockets);
         ::chmod(sockets.c_str(), 0700);
         std::ofstream(socket_path()) << "x";
       },
       std::string(kNotRunning) + "bind runtime socket " + socket_path().string() +
           ": Address already in use (os error 98)"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove_all(root_ / "rt", ignored);
    fs::remove_all(sockets, ignored);
    fs::remove_all(default_sockets, ignored);
    ::unsetenv("VIMO_PROFILE");
    ::unsetenv("VIMO_RUNTIME_SOCKET");
    ::setenv("VIMO_RUNTIME_SOCKET_DIR", sockets.c_str(), 1);
    c.arrange();
    EXPECT_EQ(start_error(), c.expected) << c.name;
  }
}

// The profile's daemon runs at its own socket while VIMO_RUNTIME_SOCKET names one it cannot
// serve: the client says at once what is wrong with that socket.
TEST_F(StartUp, ASocketVariableThatCannotServeIsNamed) {
  start_ready();
  const fs::path dead = root_ / "dead.sock", file = root_ / "file.sock", missing = root_ / "none" / "p.sock";
  const std::string too_long = (root_ / std::string(200 - root_.string().size() - 1, 'l')).string();
  {
    // Bound, never listened on, closed: a socket file that refuses every connection.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  std::ofstream(file) << "x";
  constexpr std::string_view kNotRunning = "Vimo runtime is not running: ";
  struct Case {
    const char* name;
    std::string value;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"empty", "", "VIMO_RUNTIME_SOCKET is set but empty"},
      {"dead socket", dead.string(),
       "VIMO_RUNTIME_SOCKET names " + dead.string() + ", where nobody listens, and vimod for profile p runs at another socket"},
      {"regular file", file.string(), "VIMO_RUNTIME_SOCKET names " + file.string() + ": it is not a socket"},
      {"200-byte path", too_long, "VIMO_RUNTIME_SOCKET names " + too_long + ": path must be shorter than SUN_LEN"},
      {"missing directory", missing.string(),
       "VIMO_RUNTIME_SOCKET names " + missing.string() + ": its directory " + (root_ / "none").string() +
           " does not exist"},
  };
  // Another user's socket, served: the peer's credentials are those of the process that listened.
  const fs::path others = root_ / "others.sock";
  int hold[2] = {-1, -1};
  pid_t other = -1;
  if (::geteuid() == 0) {
    ASSERT_EQ(::pipe(hold), 0);
    other = ::fork();
    if (other == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", others.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::setuid(65534) != 0 ||
          ::listen(fd, 8) != 0)
        ::_exit(1);
      ::close(hold[1]);
      char c;
      (void)!::read(hold[0], &c, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(hold[0]);
    ASSERT_TRUE(eventually([&] { return fs::exists(others); }));
    cases.push_back({"another user's socket", others.string(),
                     "VIMO_RUNTIME_SOCKET names " + others.string() + ": socket is served by uid 65534, not by this user"});
  }
  ::setenv("VIMO_PROFILE", kProfile, 1);
  for (const Case& c : cases) {
    ::setenv("VIMO_RUNTIME_SOCKET", c.value.c_str(), 1);
    EXPECT_EQ(start_error(), std::string(kNotRunning) + c.expected) << c.name;
  }
  ::unsetenv("VIMO_RUNTIME_SOCKET");
  ::unsetenv("VIMO_PROFILE");
  if (other > 0) {
    ::close(hold[1]);
    ::waitpid(other, nullptr, 0);
  }
  // A daemon started beside the profile's says so in the log a client's start writes to: one
  // only, for the socket left behind, which a daemon could serve were the profile free.
  const fs::path started_log = root_ / "rt" / "profiles" / kProfile / "logs" / "vimod.log";
  EXPECT_EQ(count_of(read_file(started_log), "already running"), 1u) << read_file(started_log);
  EXPECT_EQ(call("runtime.status")["live_sessions"], 0) << "the profile's own daemon still answers";
}

// An empty socket path would be bound as a nameless address that no client reaches, with the
// profile held all the while.
TEST_F(StartUp, TheDaemonRefusesAnEmptySocketPath) {
  const pid_t pid = start({"--profile", kProfile}, {{"VIMO_PROFILE", kProfile}, {"VIMO_RUNTIME_SOCKET", ""}});
  EXPECT_EQ(wait_exit(pid), 1) << "the daemon ran on";
  EXPECT_NE(read_file(err_path()).find("the path is empty"), std::string::npos)
      << read_file(err_path());
}

TEST_F(StartUp, StartedDaemonIsNotTheCallersChild) {
  ASSERT_EQ(start_error(), "");
  // No child at all: the daemon cannot become a zombie of this long-lived caller.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(call("runtime.status")["live_sessions"], 0);
  stop_started();
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A daemon whose start takes longer than the bounded wait (a loaded machine): a caller that
// waits until it speaks is answered by it, instead of failing while it comes up after all.
TEST_F(StartUp, ASlowStartIsWaitedForUntilTheDaemonSpeaks) {
  const fs::path slow = root_ / "slow-bin";
  fs::create_directories(slow);
  {
    std::ofstream script(slow / "vimod");
    script << "#!/bin/sh\nsleep 6\nexec '" << vimod_path().native() << "' \"$@\"\n";
  }
  fs::permissions(slow / "vimod", fs::perms::owner_all);
  ::setenv("PATH", slow.c_str(), 1);
  ASSERT_EQ(start_error(client::StartWait::UntilItSpeaks), "");
  EXPECT_EQ(call("runtime.status")["live_sessions"], 0);
  stop_started();
}

// Two callers starting the profile's daemon at once: the daemon that finds the profile taken
// says so, and its caller is answered by the other one instead of failing.
TEST_F(StartUp, ConcurrentStartsBothSucceed) {
  std::vector<std::string> errors(4);
  std::vector<std::thread> callers;
  for (auto& error : errors) callers.emplace_back([&error] { error = start_error(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(errors, std::vector<std::string>(4, ""));
  stop_started();
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
