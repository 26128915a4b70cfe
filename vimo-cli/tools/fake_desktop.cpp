// A stand-in for the desktop application's control socket in tests.
//
//   fake-desktop --ipc-dir DIR --log FILE [--script FILE.json]
//
// It writes its pid into DIR/active-pid (creating DIR 0700 when missing), serves
// DIR-<pid>/control.sock (the application's layout, with DIR for /tmp/vimo-ipc), prints
// "fake-desktop listening" once it listens, and appends every request body it receives to
// FILE as one line, before replying. On SIGTERM or SIGINT, and after 30 s without a
// connection, it removes the socket, its directory and the pid file (when it still names
// this process) and exits 0.
//
// The script is a JSON object from request kind to a reply, or to a list of replies used one
// per request in turn (the last one repeats); the key "*" serves every kind not listed. A
// reply is an object with any of:
//   "ok": B, "data": V, "error": C   the reply {"request_id": <the request's>, "ok": B (default
//                                    true), "data": V, "error": C}; data and error only when given
//   "body": "text"                   this text as the reply body instead (malformed JSON, missing
//                                    or duplicate members, deep nesting, the array form)
//   "pad_to": N                      the reply body padded with trailing blanks to N bytes
//   "length": N                      announce N bytes, send "body" (or nothing) and close: bad
//                                    lengths and bodies cut short
//   "close": true                    close the connection without replying
// A kind without a reply gets {"ok": false, "error": "unknown_kind", "data": {"message":
// "fake-desktop has no reply for <kind>"}}.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

#include "vimo/cli.hpp"
#include "vimo/json.hpp"
#include "vimo/testing/frame_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = vimo::testing;
using vimo::json::Value;

constexpr const char* kProgram = "fake-desktop";

class Desktop {
 public:
  Desktop(const fs::path& log, t::ReplyScript& script) : log_(log), script_(script) {}

  void serve(int conn) {
    const std::optional<std::string> body = t::read_frame(conn);
    if (!body) {
      std::fprintf(stderr, "fake-desktop: could not read a request frame\n");
      return;
    }
    log_.append(*body);
    Value request;
    try {
      request = vimo::json::parse(*body);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fake-desktop: request is not JSON: %s\n", e.what());
      return;
    }
    const auto text_member = [&](const char* key) {
      return request.is_object() && request.contains(key) && request[key].is_string() ? request[key].get<std::string>()
                                                                                       : std::string();
    };
    const std::string kind = text_member("kind");
    const Value reply = script_.next(kind).value_or(
        Value{{"ok", false}, {"error", "unknown_kind"}, {"data", {{"message", "fake-desktop has no reply for " + kind}}}});
    answer(conn, text_member("request_id"), reply);
  }

 private:
  static void answer(int conn, const std::string& request_id, const Value& reply) {
    if (reply.value("close", false)) return;
    if (reply.contains("length")) {
      t::send_all(conn, t::length_prefix(reply["length"].get<uint64_t>()) + reply.value("body", ""));
      return;
    }
    std::string body;
    if (reply.contains("body")) {
      body = reply["body"].get<std::string>();
    } else {
      Value v = {{"request_id", request_id}, {"ok", reply.value("ok", true)}};
      if (reply.contains("data")) v["data"] = reply["data"];
      if (reply.contains("error")) v["error"] = reply["error"];
      body = vimo::json::compact(v);
    }
    if (reply.contains("pad_to")) {
      const auto target = reply["pad_to"].get<size_t>();
      if (body.size() < target) body.append(target - body.size(), ' ');
    }
    t::write_frame(conn, body);
  }

  t::RequestLog log_;
  t::ReplyScript& script_;
};

void make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    t::die(kProgram, "cannot create " + dir.string() + ": " + std::strerror(errno));
}

void write_pid_file(const fs::path& file, const std::string& pid) {
  const fs::path part = file.string() + ".part";
  {
    std::ofstream out(part, std::ios::trunc | std::ios::binary);
    out << pid << '\n';
  }
  ::chmod(part.c_str(), 0600);
  if (::rename(part.c_str(), file.c_str()) != 0) t::die(kProgram, "cannot write " + file.string());
}

// Removes the pid file only while it still names this process.
void remove_pid_file(const fs::path& file, const std::string& pid) {
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  if (content == pid) ::unlink(file.c_str());
}

vimo::cli::Command grammar() {
  vimo::cli::Command cmd(kProgram);
  cmd.about("A stand-in for the desktop application's control socket in tests.");
  cmd.option("ipc-dir", "DIR").make_required();
  cmd.option("log", "FILE").make_required();
  cmd.option("script", "FILE.json");
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  const vimo::cli::Command cmd = grammar();
  const vimo::cli::Outcome outcome = vimo::cli::parse(cmd, argc, argv);
  if (const auto* exit = std::get_if<vimo::cli::Exit>(&outcome)) return vimo::cli::print_exit(*exit);
  const vimo::cli::Matches& m = std::get<vimo::cli::Matches>(outcome);
  const fs::path ipc_dir = *m.value("ipc-dir");
  const std::optional<std::string> script_file = m.value("script");
  t::ReplyScript script(kProgram, script_file ? std::optional<fs::path>(*script_file) : std::nullopt);

  const std::string pid = std::to_string(::getpid());
  make_private_dir(ipc_dir);
  const fs::path socket_dir = ipc_dir.string() + "-" + pid;
  make_private_dir(socket_dir);
  t::FrameServer server(kProgram, socket_dir / "control.sock");
  server.stop_on_signals();
  const fs::path pid_file = ipc_dir / "active-pid";
  write_pid_file(pid_file, pid);
  std::printf("fake-desktop listening\n");
  std::fflush(stdout);

  Desktop desktop(*m.value("log"), script);
  server.serve([&](int conn) { desktop.serve(conn); }, t::FrameServer::Threads::Inline);
  ::unlink(server.socket().c_str());
  ::rmdir(socket_dir.c_str());
  remove_pid_file(pid_file, pid);
  return 0;
}
