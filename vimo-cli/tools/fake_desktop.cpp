// A stand-in for the desktop application's control socket in tests.
//
//   fake-desktop --ipc-dir DIR --log FILE [--script FILE.json]
//
// It writes its pid into DIR/active-pid (creating DIR 0700 when missing), serves
// DIR-<pid>/control.sock (the application's layout, with DIR for /tmp/vimo-ipc), prints
// "fake-desktop listening" once it listens, and appends every request body it receives to
// FILE as one line, before replying. On SIGTERM or SIGINT, and after 30 s without a
// connection, it removes the socket, its directory and the pid file (when it still names
// this process) and exits 0. Frames are read and written here with code of its own, so a
// framing fault of the client cannot be mirrored by the stand-in.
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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "vimo/json.hpp"

namespace {

namespace fs = std::filesystem;
using vimo::json::Value;

constexpr int kIdleExitMs = 30000;

struct Options {
  fs::path ipc_dir;
  fs::path log;
  std::optional<fs::path> script;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--ipc-dir") o.ipc_dir = argv[i + 1];
    else if (flag == "--log") o.log = argv[i + 1];
    else if (flag == "--script") o.script = argv[i + 1];
    else return std::nullopt;
  }
  if (argc % 2 == 0 || o.ipc_dir.empty() || o.log.empty()) return std::nullopt;
  return o;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fake-desktop: %s\n", why.c_str());
  std::exit(2);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool recv_all(int fd, char* out, size_t len) {
  while (len > 0) {
    const ssize_t n = ::recv(fd, out, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

std::string length_prefix(uint64_t n) {
  const auto v = static_cast<uint32_t>(n);
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::optional<std::string> read_request(int fd) {
  unsigned char h[4];
  if (!recv_all(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
  const uint32_t len = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  if (len == 0 || len > (16u << 20)) return std::nullopt;
  std::string body(len, '\0');
  if (!recv_all(fd, body.data(), len)) return std::nullopt;
  return body;
}

class Desktop {
 public:
  Desktop(Options o, Value script) : o_(std::move(o)), script_(std::move(script)) {}

  void serve(int conn) {
    const std::optional<std::string> body = read_request(conn);
    if (!body) {
      std::fprintf(stderr, "fake-desktop: could not read a request frame\n");
      return;
    }
    {
      std::ofstream log(o_.log, std::ios::app | std::ios::binary);
      log << *body << '\n';
    }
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
    const Value reply = scripted(kind).value_or(
        Value{{"ok", false}, {"error", "unknown_kind"}, {"data", {{"message", "fake-desktop has no reply for " + kind}}}});
    answer(conn, text_member("request_id"), reply);
  }

 private:
  std::optional<Value> scripted(const std::string& kind) {
    const std::string key = script_.contains(kind) ? kind : "*";
    if (!script_.contains(key)) return std::nullopt;
    const Value& entry = script_[key];
    if (!entry.is_array()) return entry;
    if (entry.empty()) return std::nullopt;
    const size_t turn = used_[key]++;
    return entry[std::min(turn, entry.size() - 1)];
  }

  static void answer(int conn, const std::string& request_id, const Value& reply) {
    if (reply.value("close", false)) return;
    if (reply.contains("length")) {
      send_all(conn, length_prefix(reply["length"].get<uint64_t>()) + reply.value("body", ""));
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
    send_all(conn, length_prefix(body.size()) + body);
  }

  Options o_;
  Value script_;
  std::map<std::string, size_t> used_;
};

int g_wake[2] = {-1, -1};

void on_signal(int) {
  const char c = 's';
  (void)!::write(g_wake[1], &c, 1);
}

int listen_at(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path) die("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.data(), p.size());
  ::unlink(p.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
    die("cannot listen on " + p + ": " + std::strerror(errno));
  ::chmod(p.c_str(), 0600);
  return fd;
}

void make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) die("cannot create " + dir.string() + ": " + std::strerror(errno));
}

void write_pid_file(const fs::path& file, const std::string& pid) {
  const fs::path part = file.string() + ".part";
  {
    std::ofstream out(part, std::ios::trunc | std::ios::binary);
    out << pid << '\n';
  }
  ::chmod(part.c_str(), 0600);
  if (::rename(part.c_str(), file.c_str()) != 0) die("cannot write " + file.string());
}

// Removes the pid file only while it still names this process.
void remove_pid_file(const fs::path& file, const std::string& pid) {
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  if (content == pid) ::unlink(file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> o = parse_options(argc, argv);
  if (!o) die("usage: fake-desktop --ipc-dir DIR --log FILE [--script FILE.json]");
  const Value script = o->script ? vimo::json::parse(read_file(*o->script)) : Value::object();
  if (!script.is_object()) die("the script must be a JSON object");
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(g_wake, O_CLOEXEC) != 0) die("pipe failed");
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  const std::string pid = std::to_string(::getpid());
  make_private_dir(o->ipc_dir);
  const fs::path socket_dir = o->ipc_dir.string() + "-" + pid;
  make_private_dir(socket_dir);
  const fs::path socket_path = socket_dir / "control.sock";
  const int listener = listen_at(socket_path);
  const fs::path pid_file = o->ipc_dir / "active-pid";
  write_pid_file(pid_file, pid);
  std::printf("fake-desktop listening\n");
  std::fflush(stdout);

  Desktop desktop(*o, script);
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    const int ready = ::poll(p, 2, kIdleExitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (p[1].revents & POLLIN)) break;
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    desktop.serve(conn);
    ::close(conn);
  }
  ::close(listener);
  ::unlink(socket_path.c_str());
  ::rmdir(socket_dir.c_str());
  remove_pid_file(pid_file, pid);
  return 0;
}
