/*
 * Runs RuntimeClient against real Unix sockets in a temporary directory. The fixture points the
 * runtime's environment there, so a client for profile "cli" connects to cli.sock under it. Behind
 * that path a test puts a one-reply server thread, a listener that stays silent, a forked process
 * or nothing. error_of catches what a call throws, and the tests compare its kind and exact text.
 * A server has to be listening before the call starts, and an old socket file has to be removed
 * before another server binds the same path.
 */
#include "vimo/runtime/client.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "client/support.hpp"
#include "vimo/uuid.hpp"

namespace vimo::runtime::client {
namespace {

namespace fs = std::filesystem;
namespace proto = protocol;
using testing::ScopedEnv;
using testing::TempDir;

// The socket is bound and listening on return, so a client can connect at once: the kernel queues
// the connection in the backlog until someone accepts it.
int listen_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zero-filled and the last byte is left out of the copy, so the path stays
  // NUL-terminated; a longer path would be cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // bind() fails if the file already exists, even when its former listener is closed.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// One connection: records the request frame and answers with the given raw bytes.
class OneShotServer {
 public:
  // The listener is opened here, before the thread starts, so a call made right after construction
  // cannot arrive too early.
  OneShotServer(const fs::path& socket, std::string reply) : listener_(listen_at(socket)) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      // Blocks until a client connects. A test whose call never gets as far as connecting would
      // hang in the destructor's join.
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      // An unreadable request does not stop the reply; request_ then just stays empty.
      try {
        request_ = proto::read_frame(conn);
      } catch (const std::exception&) {
      }
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    });
  }
  ~OneShotServer() {
    // The thread uses listener_, so it is joined before the descriptor is closed. After request()
    // it has been joined already and is no longer joinable.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  // The request body, once the call has returned.
  std::string request() {
    // The join makes the thread's write to request_ visible here without a lock. It also limits
    // request() to one call per server, since joining twice throws.
    thread_.join();
    return request_;
  }

 private:
  int listener_;
  std::thread thread_;
  std::string request_;
};

// Puts the four-byte length header before the body, so framed("{}") is 6 bytes long.
std::string framed(const std::string& body) {
  const auto h = proto::encode_header(body.size());
  return std::string(h.begin(), h.end()) + body;
}

class ClientTest : public ::testing::Test {
 protected:
  // The socket directory is the temporary directory itself, which is what makes socket() below
  // match the path the client derives for "cli".
  void SetUp() override {
    env_.clear_runtime_vars();
    env_.set("VIMO_RUNTIME_ROOT", (dir_.path() / "root").string());
    env_.set("VIMO_RUNTIME_SOCKET_DIR", dir_.path().string());
  }
  fs::path socket() const { return dir_.path() / "cli.sock"; }

  // Other exception types pass through and fail the test. If nothing is thrown, a failure is
  // recorded and a placeholder returned, so the caller's checks still have an object to look at.
  RuntimeClientError error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const RuntimeClientError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return RuntimeClientError::decode("no error");
  }

  // Declared before env_, so the directory outlives the object holding the variables that name it.
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(ClientTest, CreateTurnsResolveErrorsIntoDecode) {
  // Stripping the dots leaves no name at all; the error comes from create(), before any connection
  // is tried.
  const auto e = error_of([] { RuntimeClient::create("..."); });
  EXPECT_EQ(e.kind(), RuntimeClientError::Kind::Decode);
  EXPECT_EQ(e.message(), "decode error: profile name has no usable characters");
  const auto c = RuntimeClient::create(" a b ");
  EXPECT_EQ(c.profile(), "a-b");
  EXPECT_EQ(c.paths().socket, dir_.path() / "a-b.sock");
}

TEST_F(ClientTest, CallSendsTheRequestAndReturnsTheResponse) {
  OneShotServer server(socket(), framed(R"({"request_id":"other","ok":true,"data":{"n":1}})"));
  // The payload lists b before a on purpose; the bytes checked below have the keys sorted.
  const auto resp = RuntimeClient::create("cli").call("runtime.status", json::Value{{"b", 2}, {"a", 1}});
  EXPECT_EQ(resp.data, (json::Value{{"n", 1}}));
  EXPECT_EQ(resp.request_id, "other");  // not compared with the request's
  const std::string req = server.request();
  const auto decoded = proto::decode_request(req);
  EXPECT_TRUE(uuid::is_hyphenated_lower(decoded.request_id));
  // In the 8-4-4-4-12 layout, index 14 (8 + 1 + 4 + 1) is the first digit of the third group,
  // which holds the UUID version.
  EXPECT_EQ(decoded.request_id[14], '4');
  // The id is generated per call, so the received one is spliced into the expected text; the rest
  // is compared byte for byte.
  EXPECT_EQ(req, R"({"request_id":")" + decoded.request_id +
                     R"(","version":1,"kind":"runtime.status","payload":{"a":1,"b":2}})");
}

TEST_F(ClientTest, ReplyKinds) {
  {
    OneShotServer server(socket(), framed(R"({"request_id":"r","ok":false,"error":{"code":"runtime_error","message":"boom"}})"));
    const auto e = error_of([] { RuntimeClient::create("cli").call("x", nullptr); });
    EXPECT_EQ(e.kind(), RuntimeClientError::Kind::Server);
    EXPECT_EQ(e.code(), "runtime_error");
    EXPECT_EQ(e.message(), "server error [runtime_error]: boom");
  }
  // The first server is gone, but closing a listener leaves its socket file behind, and the next
  // bind would fail on it.
  fs::remove(socket());
  {
    // ok false without an error is a success.
    OneShotServer server(socket(), framed(R"({"request_id":"r","ok":false,"error":null})"));
    const auto resp = RuntimeClient::create("cli").call("x", nullptr);
    EXPECT_FALSE(resp.ok);
  }
}

TEST_F(ClientTest, BadRepliesAreIoErrors) {
  // In order: a complete frame whose JSON lacks a field, a header announcing length 0, a frame cut
  // after one of its two body bytes, and a connection closed without a reply.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {framed(R"({"request_id":"r"})"), "i/o error: missing field `ok` at line 1 column 18"},
      {std::string("\0\0\0\0", 4), "i/o error: frame length out of bounds: 0"},
      {framed("{}").substr(0, 5), "i/o error: failed to fill whole buffer"},
      {"", "i/o error: failed to fill whole buffer"},
  };
  for (const auto& [reply, text] : cases) {
    // Frees the path left by the previous round; in the first round there is nothing to remove,
    // which is not an error.
    fs::remove(socket());
    OneShotServer server(socket(), reply);
    const auto e = error_of([] { RuntimeClient::create("cli").call("x", nullptr); });
    EXPECT_EQ(e.kind(), RuntimeClientError::Kind::Io);
    EXPECT_EQ(e.message(), text);
  }
}

TEST_F(ClientTest, NoDaemonIsNotRunningWithTheOsError) {
  auto e = error_of([] { RuntimeClient::create("cli").call("runtime.status", json::Value::object()); });
  EXPECT_EQ(e.kind(), RuntimeClientError::Kind::NotRunning);
  EXPECT_EQ(e.message(), "Vimo runtime is not running: connect " + socket().string() + " failed: " + Error::os_text(ENOENT));
  // A socket file nobody listens on.
  ::close(listen_at(socket()));
  // The file now exists, so the connection is refused instead of the path not being found.
  e = error_of([] { RuntimeClient::create("cli").call("runtime.status", json::Value::object()); });
  EXPECT_EQ(e.message(),
            "Vimo runtime is not running: connect " + socket().string() + " failed: " + Error::os_text(ECONNREFUSED));
}

// A signal handler gets no context argument, so it works through globals, of the type the language
// lets a handler write.
volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_set_stop = 0;
void on_test_signal(int) {
  // One handler serves both cases: with g_set_stop at 0 the signal merely interrupts the wait.
  if (g_set_stop) g_stop = 1;
}

// A daemon that accepts into its backlog and never answers: a call with a deadline ends by it,
// however often signals interrupt the wait, and at once when a signal sets its stop flag.
TEST_F(ClientTest, ADeadlineEndsACallThatGetsNoAnswer) {
  const int listener = listen_at(socket());
  struct sigaction sa {}, old {};
  // sa_flags stays 0, so without SA_RESTART an interrupted blocking call returns EINTR to the
  // client instead of resuming unseen.
  sa.sa_handler = on_test_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGUSR1, &sa, &old);
  struct Case {
    const char* name;
    bool signal_sets_stop;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds at_least;
  };
  // The first case must last its full 300 ms in spite of the signals. The second has a 60 s
  // deadline, far above the 5 s limit checked below, so it passes only if the stop flag ends the
  // call.
  for (const Case& c : {Case{"signals every 20 ms", false, std::chrono::milliseconds(300), std::chrono::milliseconds(300)},
                        Case{"a signal sets the stop flag", true, std::chrono::milliseconds(60000), std::chrono::milliseconds(0)}}) {
    SCOPED_TRACE(c.name);
    // Both flags are set before the interrupter starts, so its first signal already acts by this
    // case's rule.
    g_stop = 0;
    g_set_stop = c.signal_sets_stop;
    std::atomic<bool> done{false};
    // Taken outside the lambda, where pthread_self() would name the interrupter instead of the
    // thread making the call.
    const pthread_t caller = ::pthread_self();
    std::thread interrupter([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!done) ::pthread_kill(caller, SIGUSR1);
      }
    });
    const RuntimeClient client = RuntimeClient::create("cli");
    // Read before the deadline is computed, so a call that waits until its deadline cannot measure
    // shorter than the timeout.
    const auto start = std::chrono::steady_clock::now();
    const RuntimeClientError e = error_of([&] {
      client.call("runtime.status", json::Value::object(),
                  proto::Deadline{std::chrono::steady_clock::now() + c.timeout, &g_stop});
    });
    const auto took = std::chrono::steady_clock::now() - start;
    // Has to precede the join, since the interrupter loops until it sees this.
    done = true;
    interrupter.join();
    EXPECT_EQ(e.kind(), RuntimeClientError::Kind::Io);
    // An expired deadline and a raised stop flag are reported alike.
    EXPECT_EQ(e.io_kind(), proto::IoKind::TimedOut);
    EXPECT_EQ(e.message(), "i/o error: timed out");
    EXPECT_GE(took, c.at_least);
    // Far below the 15 s the connection would wait for without a deadline.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  ::sigaction(SIGUSR1, &old, nullptr);
  ::close(listener);
}

TEST_F(ClientTest, SocketPathMustFitTheAddress) {
  const size_t limit = sizeof(sockaddr_un::sun_path);
  std::string too_long = dir_.path().string() + "/";
  // Pads the path to exactly the size of sun_path, leaving no room for the terminating NUL. With
  // 108 bytes and a 31-character prefix, 77 letters are added.
  too_long += std::string(limit - too_long.size(), 's');
  ASSERT_EQ(too_long.size(), limit);
  env_.set("VIMO_RUNTIME_SOCKET", too_long);
  auto e = error_of([] { RuntimeClient::create("cli").call("x", nullptr); });
  EXPECT_EQ(e.message(), "Vimo runtime is not running: connect " + too_long + " failed: path must be shorter than SUN_LEN");
  // One byte shorter is attempted.
  const std::string fits = too_long.substr(0, limit - 1);
  env_.set("VIMO_RUNTIME_SOCKET", fits);
  e = error_of([] { RuntimeClient::create("cli").call("x", nullptr); });
  // "No such file" comes from the operating system, which shows that connect() was really tried.
  EXPECT_EQ(e.message(), "Vimo runtime is not running: connect " + fits + " failed: " + Error::os_text(ENOENT));
}

TEST_F(ClientTest, DefaultSocketDirectoryMustBePrivate) {
  // Undoes the fixture's explicit directory, so the client falls back to its default one under
  // TMPDIR.
  env_.unset("VIMO_RUNTIME_SOCKET_DIR");
  env_.set("TMPDIR", dir_.path().string());
  const fs::path sock_dir = dir_.path() / ("vimo-runtime-" + std::to_string(geteuid()));
  // The mode is set by a separate chmod because the umask can narrow that of a new directory.
  fs::create_directory(sock_dir);
  ::chmod(sock_dir.c_str(), 0777);
  // No socket exists yet, but the error names the directory: its mode is checked before
  // connecting.
  const auto e = error_of([] { RuntimeClient::create("cli").call("x", nullptr); });
  EXPECT_EQ(e.message(), "Vimo runtime is not running: connect " + (sock_dir / "cli.sock").string() +
                             " failed: socket directory " + sock_dir.string() + " is not private to this user");
  ::chmod(sock_dir.c_str(), 0700);
  OneShotServer server(sock_dir / "cli.sock", framed(R"({"request_id":"r","ok":true})"));
  EXPECT_TRUE(RuntimeClient::create("cli").call("x", nullptr).ok);
}

TEST_F(ClientTest, PeerOfAnotherUserGetsNoRequest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to serve the socket as another user";
  fs::permissions(dir_.path(), fs::perms::all);
  // The child writes a byte here once it listens, so the parent does not connect too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The peer credentials are those of the process that called listen().
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
    // The order matters: the socket file is created while still root, then the user changes, and
    // listen() records uid 65534 as the peer.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::setuid(65534) != 0 ||
        ::listen(fd, 1) != 0)
      ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    const int conn = ::accept(fd, nullptr, nullptr);
    char buf[1];
    // Exits 0 only when the client sent nothing before closing.
    ::_exit(::recv(conn, buf, 1, 0) == 0 ? 0 : 2);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto e = error_of([] { RuntimeClient::create("cli").call("x", nullptr); });
  EXPECT_EQ(e.message(), "Vimo runtime is not running: connect " + socket().string() +
                             " failed: socket is served by uid 65534, not by this user");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit status 0 means the child saw the connection close without receiving a byte, so the client
  // checked its peer before sending the request.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace vimo::runtime::client
