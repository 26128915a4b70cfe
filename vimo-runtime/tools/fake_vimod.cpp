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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "vimo/cli.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/runtime/protocol.hpp"
#include "vimo/runtime/readiness.hpp"
#include "vimo/testing/frame_server.hpp"

extern char** environ;

namespace {

namespace proto = vimo::runtime::protocol;
namespace t = vimo::testing;
using vimo::json::Value;

constexpr const char* kProgram = "fake-vimod";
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

// One request of the start-up mode; the server stops after "daemon.shutdown".
void serve_startup(t::FrameServer& server, int conn, const std::string& profile) {
  try {
    const std::optional<std::string> body = t::read_frame(conn);
    if (!body) throw std::runtime_error("could not read a request frame");
    const proto::RuntimeRequest req = proto::decode_request(*body);
    t::write_frame(conn, proto::encode_response(answer(req, profile)));
    if (req.kind == "daemon.shutdown") server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-vimod: connection failed: %s\n", e.what());
  }
}

// "vimod listening" on stdout, and the ready byte on the starting client's readiness channel
// when there is one, as vimod does.
void announce_listening() {
  std::printf("vimod listening\n");
  std::fflush(stdout);
  if (const char* channel = std::getenv(vimo::runtime::readiness::kEnvVar)) {
    const int fd = std::atoi(channel);
    (void)!::write(fd, &vimo::runtime::readiness::kListening, 1);
    ::close(fd);
  }
}

int run_startup(const std::optional<std::string>& name) {
  using vimo::runtime::profile::ProfilePaths;
  const ProfilePaths paths = ProfilePaths::resolve(vimo::runtime::profile::profile_from_env(name));
  if (mode() == "never-bind") {
    ::sleep(kNeverBindSeconds);
    return 0;
  }
  vimo::runtime::profile::create_private_dirs(paths.socket_dir);
  t::FrameServer server(kProgram, paths.socket);
  announce_listening();
  server.serve([&](int conn) { serve_startup(server, conn, paths.profile); }, t::FrameServer::Threads::Inline);
  ::unlink(paths.socket.c_str());
  return 0;
}

}  // namespace

namespace recording {

struct Options {
  std::string socket;
  std::string log;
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

// Keeps a stream connection open until the client closes it or the stand-in stops.
void hold_open(int conn) {
  for (;;) {
    char buf[256];
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

void serve_connection(t::FrameServer& server, t::ReplyScript& script, t::RequestLog& log, const Options& o,
                      int conn) {
  try {
    const std::optional<std::string> body = t::read_frame(conn);
    if (!body) throw std::runtime_error("could not read a request frame");
    const proto::RuntimeRequest req = proto::decode_request(*body);
    log.append(vimo::json::compact(Value{{"kind", req.kind}, {"payload", req.payload}}));
    const std::optional<Value> reply = script.next(req.kind);
    if (reply && reply->value("close", false)) return;
    if (reply && reply->contains("frames")) {
      for (const Value& frame : (*reply)["frames"]) t::write_frame(conn, proto::encode_response(scripted_reply(req, frame)));
      if (reply->value("hold", false)) hold_open(conn);
    } else {
      t::write_frame(conn, proto::encode_response(reply ? scripted_reply(req, *reply) : default_reply(req, o)));
    }
    if (req.kind == "daemon.shutdown") server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-vimod: connection failed: %s\n", e.what());
  }
}

int run(const Options& o, const std::optional<std::string>& script_file) {
  t::ReplyScript script(kProgram, script_file ? std::optional<std::filesystem::path>(*script_file) : std::nullopt);
  t::RequestLog log(o.log);
  vimo::runtime::profile::create_private_dirs(std::filesystem::path(o.socket).parent_path());
  t::FrameServer server(kProgram, o.socket);
  server.stop_on_signals();
  announce_listening();
  server.serve([&](int conn) { serve_connection(server, script, log, o, conn); },
               t::FrameServer::Threads::PerConnection);
  ::unlink(o.socket.c_str());
  // Threads still holding streams end with the process.
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace recording

namespace {

vimo::cli::Command grammar() {
  vimo::cli::Command cmd(kProgram);
  cmd.about("A stand-in for vimod in tests.");
  cmd.option("profile", "NAME");
  cmd.option("socket", "PATH");
  cmd.option("log", "FILE");
  cmd.option("script", "FILE.json");
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor of its own.
  const std::vector<int> fds = open_fds();
  const vimo::cli::Command cmd = grammar();
  const vimo::cli::Outcome outcome = vimo::cli::parse(cmd, argc, argv);
  if (const auto* exit = std::get_if<vimo::cli::Exit>(&outcome)) return vimo::cli::print_exit(*exit);
  const vimo::cli::Matches& m = std::get<vimo::cli::Matches>(outcome);
  if (m.given("socket")) {
    if (!m.given("log")) {
      std::fprintf(stderr, "usage: fake-vimod --socket PATH --log FILE [--script FILE.json]\n");
      return 2;
    }
    return recording::run({*m.value("socket"), *m.value("log")}, m.value("script"));
  }
  record_start(argc, argv, fds);
  return run_startup(m.value("profile"));
}
