// A stand-in for vimod in tests. Two modes:
//
// Start-up mode, for the client's auto-start tests:
//   fake-vimod --profile NAME
//   FAKE_VIMOD_MODE        ok (default) | server-error | ok-false-no-error | never-bind
//   FAKE_VIMOD_RECORD_DIR  where start-<pid>.json is written (argv, environment, open
//                          descriptors, session, standard streams, readiness channel,
//                          signal state)
//   It binds the profile's socket, says so on the readiness channel when it has one, and
//   answers "runtime.status" and "daemon.shutdown".
//
// Recording mode, for the client programs' tests:
//   fake-vimod --socket PATH --log FILE [--script FILE.json]
//   It binds PATH (creating its directory 0700), appends one line {"kind":K,"payload":P} to
//   FILE for every request, before answering, and answers from the script. Connections are
//   served at once, each on its own thread, so a held stream does not block other requests.
//
//   The script is a JSON object from request kind to a reply, or to a list of replies used
//   one per request in turn (the last one repeats). The key "*" serves every kind not listed.
//   A reply is an object with any of:
//     "data": V                           ok true with data V (no "data": data null)
//     "error": {"code": C, "message": M}   ok false with this error
//     "ok": B                             overrides ok (e.g. false without an error)
//     "frames": [reply, ...]              several response frames on this one connection,
//                                         as "events.stream" sends them
//     "hold": true                        after the frames, keep the connection open until
//                                         the client closes it (else it is closed)
//     "close": true                       close the connection without any reply
//   Without a scripted reply, "runtime.status" answers a status record, "daemon.shutdown"
//   answers {"ok":true}, and every other kind the error runtime_error "unknown request kind
//   <kind>". After answering "daemon.shutdown" the stand-in exits.
//
// Both modes print "vimod listening" once bound and exit by themselves after 30 s without a
// connection; the recording mode also removes its socket on SIGTERM and SIGINT.
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/runtime/protocol.hpp"
#include "vimo/runtime/readiness.hpp"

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
  rec["channel"] = fd_target(vimo::runtime::readiness::kDaemonFd);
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

namespace recording {

struct Options {
  std::string socket;
  std::string log;
  std::optional<std::string> script;
};

std::optional<Options> options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--socket") o.socket = argv[i + 1];
    else if (flag == "--log") o.log = argv[i + 1];
    else if (flag == "--script") o.script = argv[i + 1];
    else return std::nullopt;
  }
  if (o.socket.empty() || o.log.empty()) return std::nullopt;
  return o;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake-vimod: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Server {
 public:
  Server(Options options, Value script) : options_(std::move(options)), script_(std::move(script)) {}

  // The reply a request of this kind gets now; advances the kind's list of replies.
  std::optional<Value> scripted(const std::string& kind) {
    const std::string key = script_.contains(kind) ? kind : "*";
    if (!script_.contains(key)) return std::nullopt;
    const Value& entry = script_[key];
    if (!entry.is_array()) return entry;
    if (entry.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const size_t turn = used_[key]++;
    return entry[std::min(turn, entry.size() - 1)];
  }

  void log_request(const proto::RuntimeRequest& req) {
    const std::string line = vimo::json::compact(Value{{"kind", req.kind}, {"payload", req.payload}}) + "\n";
    std::lock_guard lock(mutex_);
    std::ofstream out(options_.log, std::ios::app | std::ios::binary);
    out << line;
  }

  const Options& options() const { return options_; }

 private:
  Options options_;
  Value script_;
  std::mutex mutex_;
  std::map<std::string, size_t> used_;
};

proto::RuntimeResponse default_reply(const proto::RuntimeRequest& req, const Options& o) {
  proto::RuntimeResponse resp{req.request_id, 1, true, std::nullopt, std::nullopt};
  if (req.kind == "runtime.status") {
    resp.data = Value{{"runtime_id", "00000000-0000-4000-8000-000000000000"},
                      {"profile", "fake"},
                      {"socket", o.socket},
                      {"db", ""},
                      {"schema_version", 5},
                      {"live_sessions", 0},
                      {"active_project", nullptr}};
  } else if (req.kind == "daemon.shutdown") {
    resp.data = Value{{"ok", true}};
  } else {
    resp.ok = false;
    resp.error = proto::RuntimeError{"runtime_error", "unknown request kind " + req.kind};
  }
  return resp;
}

proto::RuntimeResponse scripted_reply(const proto::RuntimeRequest& req, const Value& r) {
  proto::RuntimeResponse resp{req.request_id, 1, true, std::nullopt, std::nullopt};
  if (r.contains("data") && !r["data"].is_null()) resp.data = r["data"];
  if (r.contains("error")) {
    resp.ok = false;
    resp.error = proto::RuntimeError{r["error"].value("code", ""), r["error"].value("message", "")};
  }
  if (r.contains("ok")) resp.ok = r["ok"].get<bool>();
  return resp;
}

std::atomic<bool> g_stop{false};
int g_wake[2] = {-1, -1};

void wake_main(int) {
  const char c = 's';
  (void)!::write(g_wake[1], &c, 1);
}

// Keeps a stream connection open until the client closes it or the stand-in stops.
void hold_open(int conn) {
  for (;;) {
    char buf[256];
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

void serve_connection(Server& server, int conn) {
  try {
    const proto::RuntimeRequest req = proto::decode_request(proto::read_frame(conn));
    server.log_request(req);
    const std::optional<Value> script = server.scripted(req.kind);
    if (script && script->value("close", false)) {
      ::close(conn);
      return;
    }
    if (script && script->contains("frames")) {
      for (const Value& frame : (*script)["frames"]) proto::write_frame(conn, proto::encode_response(scripted_reply(req, frame)));
      if (script->value("hold", false)) hold_open(conn);
    } else {
      const proto::RuntimeResponse resp = script ? scripted_reply(req, *script) : default_reply(req, server.options());
      proto::write_frame(conn, proto::encode_response(resp));
    }
    if (req.kind == "daemon.shutdown") {
      g_stop = true;
      wake_main(0);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-vimod: connection failed: %s\n", e.what());
  }
  ::close(conn);
}

int listen_at(const std::string& path) {
  vimo::runtime::profile::create_private_dirs(std::filesystem::path(path).parent_path());
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "fake-vimod: socket path too long: %s\n", path.c_str());
    std::exit(1);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::perror("fake-vimod: bind");
    std::exit(1);
  }
  ::chmod(path.c_str(), 0600);
  return fd;
}

int run(const Options& o) {
  Value script = Value::object();
  if (o.script) script = vimo::json::parse(read_whole(*o.script));
  if (!script.is_object()) {
    std::fprintf(stderr, "fake-vimod: the script must be a JSON object\n");
    return 2;
  }
  Server server(o, std::move(script));
  if (::pipe2(g_wake, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = wake_main;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  const int listener = listen_at(o.socket);
  std::printf("vimod listening\n");
  std::fflush(stdout);
  while (!g_stop) {
    pollfd p[2] = {{listener, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    const int ready = ::poll(p, 2, kIdleExitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p[1].revents & POLLIN)) break;
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::thread([&server, conn] { serve_connection(server, conn); }).detach();
  }
  ::unlink(o.socket.c_str());
  // Threads still holding streams end with the process.
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace recording

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") != 0) continue;
    const std::optional<recording::Options> o = recording::options(argc, argv);
    if (!o) {
      std::fprintf(stderr, "usage: fake-vimod --socket PATH --log FILE [--script FILE.json]\n");
      return 2;
    }
    return recording::run(*o);
  }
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
  // Says so on the starting client's readiness channel, as vimod does.
  if (const char* channel = std::getenv(vimo::runtime::readiness::kEnvVar)) {
    const int fd = std::atoi(channel);
    (void)!::write(fd, &vimo::runtime::readiness::kListening, 1);
    ::close(fd);
  }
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
