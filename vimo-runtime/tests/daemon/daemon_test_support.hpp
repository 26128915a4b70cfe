#pragma once
// A real vimod in a temporary runtime root, reached over its real socket: through the client
// library for good requests, through raw bytes for bad ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vimo/deadline.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/client.hpp"
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/runtime/db/sqlite.hpp"
#include "vimo/runtime/protocol.hpp"
#include "vimo/testing/eventually.hpp"
#include "vimo/testing/leftovers.hpp"
#include "vimo/testing/process.hpp"

namespace vimo::runtime::daemon::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vimo::Deadline;

inline constexpr const char* kProfile = "p";

using ::vimo::testing::eventually;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// A 4-byte big-endian length and the body.
inline std::string frame(std::string_view body) {
  const auto len = static_cast<uint32_t>(body.size());
  std::string out{char(len >> 24), char(len >> 16), char(len >> 8), char(len)};
  out += body;
  return out;
}

inline int connect_unix(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

enum class ReadEnd { Complete, Closed, TimedOut };

// Reads into `out` until it holds `want` bytes, the peer closes or the deadline passes. Once the
// deadline has passed, what is ready then is still taken, once.
inline ReadEnd read_until(int fd, std::string& out, size_t want, const Deadline& deadline) {
  while (out.size() < want) {
    const int timeout = deadline.poll_timeout();
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return ReadEnd::TimedOut;
    char buf[65536];
    const ssize_t n = ready < 0 ? -1 : ::read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) return ReadEnd::Closed;
    out.append(buf, size_t(n));
    if (timeout == 0 && out.size() < want) return ReadEnd::TimedOut;
  }
  return ReadEnd::Complete;
}

inline Deadline deadline_in(std::chrono::milliseconds limit) { return {Deadline::Clock::now() + limit}; }

// Reads until the peer closes or `limit` passes; nullopt when it did not close in time.
inline std::optional<std::string> read_until_eof(int fd, std::chrono::milliseconds limit = 5000ms) {
  std::string out;
  if (read_until(fd, out, std::string::npos, deadline_in(limit)) != ReadEnd::Closed) return std::nullopt;
  return out;
}

// One frame body, or nothing and why: the peer closed first or the deadline passed.
struct FrameRead {
  std::optional<std::string> body;
  ReadEnd end = ReadEnd::Complete;
};

inline FrameRead read_frame(int fd, const Deadline& deadline) {
  std::string header;
  if (const ReadEnd end = read_until(fd, header, 4, deadline); end != ReadEnd::Complete) return {std::nullopt, end};
  const auto* b = reinterpret_cast<const unsigned char*>(header.data());
  const size_t len = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | size_t(b[3]);
  std::string body;
  if (const ReadEnd end = read_until(fd, body, len, deadline); end != ReadEnd::Complete) return {std::nullopt, end};
  return {std::move(body), ReadEnd::Complete};
}

// Reads one frame body, or nullopt when none arrives within `limit`.
inline std::optional<std::string> read_one_frame(int fd, std::chrono::milliseconds limit = 5000ms) {
  return read_frame(fd, deadline_in(limit)).body;
}

// One request body on a connection of its own, its whole reply due by the deadline; no body
// when the daemon closed first (or nothing listens there) or the deadline passed.
inline FrameRead raw_request(const fs::path& socket, std::string_view body, const Deadline& deadline) {
  const int fd = connect_unix(socket);
  if (fd < 0) return {std::nullopt, ReadEnd::Closed};
  send_all(fd, frame(body));
  FrameRead reply = read_frame(fd, deadline);
  ::close(fd);
  return reply;
}

// Which of the descriptors the peer closed within one shared `limit`; what they carry is dropped.
inline std::vector<bool> closed_by_peer(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  const Deadline deadline = deadline_in(limit);
  std::vector<bool> closed;
  for (const int fd : fds) {
    std::string dropped;
    closed.push_back(read_until(fd, dropped, std::string::npos, deadline) == ReadEnd::Closed);
  }
  return closed;
}

// A temporary root with every path variable of the runtime pointing into it, set in this
// process (each test runs in a process of its own) and inherited by the daemons it starts.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vdt-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("VIMO_RUNTIME_ROOT", (root_ / "rt").c_str(), 1);
    ::setenv("VIMO_RUNTIME_SOCKET_DIR", (root_ / "s").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("VIMO_STORAGE_DEFAULT_ROOT", (root_ / "st").c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("VIMO_RUNTIME_SOCKET");
    ::unsetenv("VIMO_RUNTIME_SOCKET_PROFILE");
    ::unsetenv("VIMO_PROFILE");
    ::unsetenv("SPDLOG_LEVEL");
  }

  void TearDown() override {
    release_store();
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // A daemon a client started (nobody's child) and the programs of every daemon.
    vimo::testing::end_processes_of_root(root_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static fs::path vimod_path() {
    const char* dir = std::getenv("VIMO_BIN_DIR");
    return fs::path(dir ? dir : "build/bin") / "vimod";
  }

  fs::path socket_path() const { return root_ / "s" / (std::string(kProfile) + ".sock"); }
  fs::path db_path() const { return root_ / "rt" / "profiles" / kProfile / "runtime.sqlite"; }
  fs::path log_path() const { return root_ / "vimod.log"; }
  fs::path err_path() const { return root_ / "vimod.err"; }
  std::string log() const { return read_file(log_path()); }

  // Starts vimod with stdout appended to vimod.log and stderr to vimod.err.
  pid_t start(std::vector<std::string> args = {"--profile", kProfile},
              const std::map<std::string, std::string>& env = {}) {
    vimo::testing::EnvChanges changes;
    for (const auto& [k, v] : env) changes[k] = v;
    std::vector<std::string> argv{vimod_program_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    vimo::testing::RunOptions o;
    o.sink = vimo::testing::StdoutSink::Inherit;
    o.collect_stderr = false;
    o.in_child = [out = log_path(), err = err_path()] {
      ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600), 1);
      ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600), 2);
    };
    const pid_t pid = vimo::testing::spawn(argv, vimo::testing::current_env(changes), o).pid;
    pids_.push_back(pid);
    return pid;
  }

  // Starts the daemon as start() does and waits until it answers "runtime.status"; a daemon
  // that first applies a large spool needs a longer `limit`.
  pid_t start_ready(std::vector<std::string> args = {"--profile", kProfile},
                    const std::map<std::string, std::string>& env = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const pid_t pid = start(std::move(args), env);
    const bool up = eventually(
        [&] {
          try {
            call("runtime.status");
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        limit);
    EXPECT_TRUE(up) << "vimod did not start: " << read_file(err_path());
    return pid;
  }

  // Waits until the log holds `n` lines with `text`; the final count.
  size_t log_count(const std::string& text, size_t n, std::chrono::milliseconds limit = 10000ms) {
    eventually([&] { return count_of(log(), text) >= n; }, limit);
    return count_of(log(), text);
  }

  // The exit status, or -1 when it did not exit in time (or ended by a signal).
  int wait_exit(pid_t pid, std::chrono::milliseconds limit = 10000ms) {
    int status = 0;
    const bool done = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!done) return -1;
    std::erase(pids_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // One good request through the client library.
  json::Value call(std::string_view kind, json::Value payload = nullptr) {
    const auto client = client::RuntimeClient::create(kProfile);
    const auto resp = client.call(kind, std::move(payload));
    return resp.data ? *resp.data : json::Value(nullptr);
  }

  // How a request through the client library ended, timed from its start.
  struct Attempt {
    std::string error;  // the refusal's message; empty when it succeeded
    std::string code;   // and its code
    json::Value data;
    std::chrono::milliseconds took{0};
  };
  Attempt attempt(std::string_view kind, json::Value payload = nullptr) {
    Attempt out;
    const auto begin = std::chrono::steady_clock::now();
    try {
      out.data = call(kind, std::move(payload));
    } catch (const client::RuntimeClientError& e) {
      out.error = e.detail();
      out.code = e.code();
    }
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    return out;
  }

  // One raw exchange: the bytes, a half-close, then whatever comes back until the daemon closes.
  std::string exchange(std::string_view bytes) {
    const int fd = connect_unix(socket_path());
    EXPECT_GE(fd, 0);
    send_all(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    const auto reply = read_until_eof(fd);
    ::close(fd);
    EXPECT_TRUE(reply.has_value()) << "the daemon did not close the connection";
    return reply.value_or("");
  }

  // The reply body of one raw request body.
  protocol::RuntimeResponse request_raw(std::string_view body) {
    const std::string reply = exchange(frame(body));
    EXPECT_GE(reply.size(), 4u);
    return protocol::decode_response(reply.size() >= 4 ? std::string_view(reply).substr(4) : "");
  }

  db::RuntimeDb store() { return db::RuntimeDb::open(db_path()); }

  // Another connection takes the store's write lock and keeps it until release_store; reads
  // still go (the log's mode).
  void hold_store() {
    store_holder_ = db::sqlite::Connection::open(db_path().string(), SQLITE_OPEN_READWRITE);
    store_holder_->set_busy_timeout(5000);  // the daemon may be writing
    store_holder_->exec("BEGIN EXCLUSIVE");
  }
  void release_store() {
    if (!store_holder_) return;
    store_holder_->exec("COMMIT");
    store_holder_.reset();
  }

  // The stored events of a kind, of one subject when it is given.
  std::vector<db::EventRecord> events_of(const std::string& kind, const std::optional<std::string>& subject = {}) {
    std::vector<db::EventRecord> out;
    for (auto& e : store().list_events(100000))
      if (e.kind == kind && (!subject || e.subject_id == *subject)) out.push_back(std::move(e));
    return out;
  }

  fs::path root_;
  std::vector<pid_t> pids_;
  fs::path vimod_program_ = vimod_path();  // what start() runs
  std::optional<db::sqlite::Connection> store_holder_;
};

}  // namespace vimo::runtime::daemon::testing
