/*
 * Checks connect_unix against real sockets in a temporary directory: refused addresses and
 * directories, the uid of the serving process, and the two deadlines. listen_at makes the server
 * end, and outcome turns a connect attempt into text that the case tables compare. Where another
 * uid is needed, a forked child takes it on and reports back through a pipe.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vimo/testing/scoped_env.hpp"
#include "vimo/unix_socket.hpp"

namespace fs = std::filesystem;
namespace io = vimo::io;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

// A failed bind or listen is recorded with ADD_FAILURE, because the ASSERT macros cannot be used
// in a function that returns a value; the descriptor is returned all the same.
io::UniqueFd listen_at(const fs::path& path, int backlog = 8) {
  io::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), backlog) != 0) {
    ADD_FAILURE() << "listen " << path << ": " << std::strerror(errno);
  }
  return fd;
}

class UnixSocketTest : public ::testing::Test {
 protected:
  // Mode 0755 lets another uid pass through the directory but not create names in it. PeerPolicies
  // widens it to 0777, since its server child must bind a socket there.
  void SetUp() override { ::chmod(dir_.c_str(), 0755); }

  // The connect error's text, or "" when it connected. The server end is the caller's.
  static std::string outcome(const fs::path& path, const io::ConnectOptions& options) {
    try {
      io::connect_unix(path, options);
      return "";
    } catch (const io::ConnectError& e) {
      return e.message();
    }
  }

  // Must stay declared before dir_, which is initialized from it.
  vimo::testing::TempDir temp_{"vus"};
  const fs::path dir_ = temp_.path();
};

TEST_F(UnixSocketTest, AddressDirectoryAndConnectFailures) {
  const io::UniqueFd server = listen_at(dir_ / "s.sock");
  io::ConnectOptions refuse_dir;
  // The text the callback returns becomes the connect error. The first case reaches the same
  // socket without it, so the refusal can only come from here.
  refuse_dir.check_directory = [] { return std::string("socket directory is not private"); };
  const struct {
    std::string path;
    io::ConnectOptions options;
    std::string error;
  } cases[] = {
      {(dir_ / "s.sock").string(), {}, ""},
      {std::string(200, 'x'), {}, "path must be shorter than SUN_LEN"},
      {std::string("a\0b", 3), {}, "paths must not contain interior null bytes"},
      {(dir_ / "s.sock").string(), refuse_dir, "socket directory is not private"},
      {(dir_ / "none.sock").string(), {}, vimo::Error::os_text(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(c.path, c.options), c.error);
  }
}

// The tests run as root, so a server or a client of another uid is a forked child.
TEST_F(UnixSocketTest, PeerPolicies) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another uid";
  ::chmod(dir_.c_str(), 0777);
  const fs::path other = dir_ / "other.sock";
  // The child writes one byte here after it has begun listening, so the parent's read holds the
  // first connect back until the socket exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t server = ::fork();
  if (server == 0) {
    // The uid changes before the socket is made, because Linux shows a connecting client the
    // credentials the server held when it called listen.
    if (::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
    const io::UniqueFd fd = listen_at(other);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // Connecting needs write permission on the socket file, hence the 0777 that lets the uid 65534
  // clients in.
  const io::UniqueFd root_server = listen_at(dir_ / "root.sock");
  ::chmod((dir_ / "root.sock").c_str(), 0777);

  const std::string nobody_text = "socket is served by uid 65534, not by this user";
  const std::string root_text = "socket is served by uid 0, not by this user";
  // SelfOrRoot is judged from the client's side: a root client refuses uid 65534, which is neither
  // itself nor root, while a client running as 65534 accepts uid 0.
  const struct {
    const char* name;
    fs::path path;
    io::PeerPolicy policy;
    bool as_nobody;  // the client runs as another uid
    std::string error;
  } cases[] = {
      {"self", dir_ / "root.sock", io::PeerPolicy::Self, false, ""},
      {"other uid, self only", other, io::PeerPolicy::Self, false, nobody_text},
      {"other uid, self or root", other, io::PeerPolicy::SelfOrRoot, false, nobody_text},
      {"other uid, any", other, io::PeerPolicy::Any, false, ""},
      {"root, self only", dir_ / "root.sock", io::PeerPolicy::Self, true, root_text},
      {"root, self or root", dir_ / "root.sock", io::PeerPolicy::SelfOrRoot, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    io::ConnectOptions options;
    options.peer = c.policy;
    if (!c.as_nobody) {
      EXPECT_EQ(outcome(c.path, options), c.error);
      continue;
    }
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    // A child is needed because giving up all three uids cannot be undone, and the later cases
    // still need root.
    const pid_t client = ::fork();
    if (client == 0) {
      if (::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
      const std::string text = outcome(c.path, options);
      (void)!::write(result[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(result[1]);
    // Reads to end of file, which comes only once every write end is closed; that is why the
    // parent closes its own copy first.
    const std::string text = io::read_all(result[0]);
    ::close(result[0]);
    int status = 0;
    ::waitpid(client, &status, 0);
    EXPECT_EQ(text, c.error);
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
}

// Does nothing, but has to exist: the default action of SIGALRM ends the process, and an ignored
// signal would not interrupt a wait.
void on_alarm(int) {}

TEST_F(UnixSocketTest, DeadlinesEndTheWaitAndSignalsDoNotRestartThem) {
  // A listen queue that is full and never accepted from: the connect waits for room.
  const fs::path path = dir_ / "full.sock";
  const io::UniqueFd server = listen_at(path, 0);
  std::vector<io::UniqueFd> queued;
  // Fills the queue with non-blocking connects, which fail at once instead of waiting when there
  // is no room. The first failure ends the loop, and 64 is only an upper bound.
  for (int i = 0; i < 64; ++i) {
    io::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    queued.push_back(std::move(fd));
  }

  // A signal every 20 ms, without SA_RESTART: a deadline that started again on EINTR would
  // never be reached.
  struct sigaction sa {};
  sa.sa_handler = on_alarm;
  struct sigaction old {};
  ::sigaction(SIGALRM, &sa, &old);
  // At 20000 µs a tick, about 15 signals arrive within the 300 ms deadline.
  itimerval every{{0, 20000}, {0, 20000}};
  ::setitimer(ITIMER_REAL, &every, nullptr);

  io::ConnectOptions options;
  options.connect_timeout = 300ms;
  // Stays 0 if the connect succeeds, which then fails the comparison with ETIMEDOUT.
  int code = 0;
  try {
    io::connect_unix(path, options);
  } catch (const io::ConnectError& e) {
    code = e.code();
  }
  EXPECT_EQ(code, ETIMEDOUT);
  // A zero timer disarms the alarm. This comes before the old handler is restored, so that no late
  // tick meets the default action.
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);

  // A receive deadline: a server that accepts and never answers.
  const io::UniqueFd quiet = listen_at(dir_ / "quiet.sock");
  options.receive_timeout = 200ms;
  // Succeeds although nothing calls accept, because a connection is complete once it is queued;
  // only the read has to wait.
  const io::UniqueFd fd = io::connect_unix(dir_ / "quiet.sock", options);
  char byte;
  ssize_t n;
  do {
    n = ::read(fd.get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
