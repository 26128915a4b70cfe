#pragma once
// A real vimod in a temporary root for the daemon benchmarks: started by the constructor, asked
// to stop by the destructor. Requests go over a fresh connection each, as every client call does.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "vimo/json.hpp"
#include "vimo/runtime/protocol.hpp"

namespace vimo::bench {

namespace fs = std::filesystem;
namespace protocol = vimo::runtime::protocol;

inline fs::path make_temp_root() {
  char tmpl[] = "/tmp/vimo-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  return tmpl;
}

inline int connect_to(const fs::path& path) {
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

// One connection, one request frame, one response frame. False when the daemon is not there.
inline bool round_trip(const fs::path& socket, const std::string& request, std::string* reply = nullptr) {
  const int fd = connect_to(socket);
  if (fd < 0) return false;
  bool ok = true;
  try {
    protocol::write_frame(fd, request);
    std::string body = protocol::read_frame(fd);
    if (reply) *reply = std::move(body);
  } catch (const std::exception&) {
    ok = false;
  }
  ::close(fd);
  return ok;
}

// The same bounded by `deadline`: false also when no reply came by then.
inline bool round_trip(const fs::path& socket, const std::string& request, const protocol::Deadline& deadline,
                       std::string* reply = nullptr) {
  const int fd = connect_to(socket);
  if (fd < 0) return false;
  bool ok = true;
  try {
    protocol::write_frame(fd, request, deadline);
    std::string body = protocol::read_frame(fd, deadline);
    if (reply) *reply = std::move(body);
  } catch (const std::exception&) {
    ok = false;
  }
  ::close(fd);
  return ok;
}

inline std::string request(const std::string& kind, json::Value payload = nullptr) {
  return protocol::encode_request({"00000000-0000-4000-8000-000000000000", 1, kind, std::move(payload)});
}

// Starts `vimod --profile bench` with its runtime, sockets and home under `root`, its output to
// the null device; returns at once, without waiting for it to answer.
inline pid_t start_vimod(const fs::path& root) {
  ::setenv("VIMO_RUNTIME_ROOT", (root / "rt").c_str(), 1);
  ::setenv("VIMO_RUNTIME_SOCKET_DIR", (root / "s").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("VIMO_STORAGE_DEFAULT_ROOT", root.c_str(), 1);
  ::unsetenv("VIMO_RUNTIME_SOCKET");
  const char* bin_dir = std::getenv("VIMO_BIN_DIR");
  const std::string program = bin_dir ? (fs::path(bin_dir) / "vimod").string() : VIMOD_PATH;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl(program.c_str(), program.c_str(), "--profile", "bench", nullptr);
    ::_exit(127);
  }
  return pid;
}

struct Daemon {
  fs::path root;
  bool own_root;  // made for this daemon, and removed after it
  fs::path socket = root / "s" / "bench.sock";
  fs::path db = root / "rt" / "profiles" / "bench" / "runtime.sqlite";
  pid_t pid = -1;

  // In a new temporary root, or in `existing` (kept), whose store an earlier daemon left.
  explicit Daemon(const fs::path& existing = {})
      : root(existing.empty() ? make_temp_root() : existing), own_root(existing.empty()) {
    pid = start_vimod(root);
    const std::string status = request("runtime.status");
    for (int i = 0; i < 500 && !round_trip(socket, status); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    if (own_root) fs::remove_all(root, ec);
  }

  // The reply's data; throws with the daemon's error text when it refuses.
  json::Value call(const std::string& kind, json::Value payload = nullptr) const {
    std::string body;
    if (!round_trip(socket, request(kind, std::move(payload)), &body)) throw std::runtime_error(kind + ": no reply");
    const protocol::RuntimeResponse reply = protocol::decode_response(body);
    if (!reply.ok) throw std::runtime_error(kind + ": " + (reply.error ? reply.error->message : "refused"));
    return reply.data.value_or(nullptr);
  }
};

}  // namespace vimo::bench
