// A stand-in for vimod in the client's tests: binds the profile socket, answers
// "runtime.status" and "daemon.shutdown", and records how it was started.
//
//   fake-vimod --profile NAME
//   FAKE_VIMOD_MODE        ok (default) | server-error | ok-false-no-error | never-bind
//   FAKE_VIMOD_RECORD_DIR  where start-<pid>.json is written (argv, environment, open
//                          descriptors, session, standard streams, signal state)
// It prints "vimod listening" once bound and exits by itself after 30 s without a request.
#include <dirent.h>
#include <algorithm>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/runtime/protocol.hpp"

extern char** environ;

namespace {

namespace proto = vimo::runtime::protocol;
using vimo::json::Value;

constexpr int kIdleExitMs = 30000;
constexpr unsigned kNeverBindSeconds = 12;

std::string mode() {
  const char* m = std::getenv("FAKE_VIMOD_MODE");
  return m ? m : "ok";
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string fd_target(int fd) {
  char buf[4096];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// SigBlk, SigIgn and the like from /proc/self/status.
Value signal_state() {
  Value out = Value::object();
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Sig", 0) != 0) continue;
    const size_t colon = line.find(':');
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    out[line.substr(0, colon)] = v;
  }
  return out;
}

void record_start(int argc, char** argv, const std::vector<int>& fds) {
  const char* dir = std::getenv("FAKE_VIMOD_RECORD_DIR");
  if (!dir) return;
  Value rec = Value::object();
  rec["pid"] = ::getpid();
  rec["sid"] = ::getsid(0);
  rec["pgid"] = ::getpgrp();
  rec["argv"] = Value::array();
  for (int i = 0; i < argc; ++i) rec["argv"].push_back(argv[i]);
  rec["env"] = Value::object();
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    const size_t eq = kv.find('=');
    rec["env"][kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  rec["fds"] = fds;
  rec["stdin"] = fd_target(0);
  rec["stdout"] = fd_target(1);
  rec["stderr"] = fd_target(2);
  rec["signals"] = signal_state();
  const std::string base = std::string(dir) + "/start-" + std::to_string(::getpid()) + ".json";
  {
    std::ofstream out(base + ".part");
    out << vimo::json::compact(rec);
  }
  std::rename((base + ".part").c_str(), base.c_str());
}

int bind_socket(const vimo::runtime::profile::ProfilePaths& paths) {
  vimo::runtime::profile::create_private_dirs(paths.socket_dir);
  ::unlink(paths.socket.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    std::perror("fake-vimod: bind");
    std::exit(1);
  }
  ::chmod(paths.socket.c_str(), 0600);
  return fd;
}

proto::RuntimeResponse answer(const proto::RuntimeRequest& req, const std::string& profile) {
  proto::RuntimeResponse resp{req.request_id, 1, true, std::nullopt, std::nullopt};
  if (req.kind == "runtime.status") {
    const std::string m = mode();
    if (m == "server-error") {
      resp.ok = false;
      resp.error = proto::RuntimeError{"runtime_error", "status failed"};
    } else if (m == "ok-false-no-error") {
      resp.ok = false;
    } else {
      resp.data = Value{{"pid", ::getpid()}, {"profile", profile}, {"payload", req.payload}};
    }
  } else if (req.kind != "daemon.shutdown") {
    resp.ok = false;
    resp.error = proto::RuntimeError{"runtime_error", "unknown request kind " + req.kind};
  }
  return resp;
}

// Returns false once the daemon should stop.
bool serve(int conn, const std::string& profile) {
  try {
    const proto::RuntimeRequest req = proto::decode_request(proto::read_frame(conn));
    proto::write_frame(conn, proto::encode_response(answer(req, profile)));
    return req.kind != "daemon.shutdown";
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-vimod: connection failed: %s\n", e.what());
    return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> fds = open_fds();
  record_start(argc, argv, fds);
  std::optional<std::string_view> name;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--profile") == 0) name = argv[i + 1];
  }
  using vimo::runtime::profile::ProfilePaths;
  const ProfilePaths paths = ProfilePaths::resolve(vimo::runtime::profile::profile_from_env(name));
  if (mode() == "never-bind") {
    ::sleep(kNeverBindSeconds);
    return 0;
  }
  const int listener = bind_socket(paths);
  std::printf("vimod listening\n");
  std::fflush(stdout);
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, kIdleExitMs) <= 0) break;
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    const bool keep_going = serve(conn, paths.profile);
    ::close(conn);
    if (!keep_going) break;
  }
  ::unlink(paths.socket.c_str());
  return 0;
}
