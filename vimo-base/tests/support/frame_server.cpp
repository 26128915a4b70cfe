/*
 * Accepts connections on a Unix socket, hands them to a callback and supplies what that callback
 * needs: framing, scripted replies and a request log. The constructor makes a wake pipe and the
 * listener; serve then polls both, so a signal handler or another thread ends the wait by writing
 * one byte to the pipe. The stop flag and the pipe belong to the process and are not reset, so a
 * stop holds for later serve calls too. Call stop_on_signals after construction, as its handler
 * needs the pipe.
 */
#include "vimo/testing/frame_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace vimo::testing {

namespace {

constexpr int kIdleExitMs = 30000;
constexpr uint32_t kMaxFrameLen = 16u << 20;

// One per process: a signal handler can only reach a global.
std::atomic<bool> g_stop{false};
int g_wake[2] = {-1, -1};

// Limited to write(), which may be called in a signal handler; the byte's value is not looked at.
void wake(int) {
  const char c = 's';
  (void)!::write(g_wake[1], &c, 1);
}

bool recv_all(int fd, char* out, size_t len) {
  while (len > 0) {
    const ssize_t n = ::recv(fd, out, len, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the peer closed: even after part of the data that is a failure.
    if (n <= 0) return false;
    out += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void die(std::string_view program, std::string_view why, int status) {
  std::fprintf(stderr, "%.*s: %.*s\n", int(program.size()), program.data(), int(why.size()), why.data());
  std::exit(status);
}

std::string length_prefix(uint64_t n) {
  const auto v = static_cast<uint32_t>(n);
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> read_frame(int fd) {
  unsigned char h[4];
  if (!recv_all(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
  // 00 00 01 02 gives 258. Widening before the shift keeps a high first byte out of int's sign
  // bit.
  const uint32_t len = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  // Checked before the body is allocated, since the length is the peer's word.
  if (len == 0 || len > kMaxFrameLen) return std::nullopt;
  std::string body(len, '\0');
  if (!recv_all(fd, body.data(), len)) return std::nullopt;
  return body;
}

bool write_frame(int fd, std::string_view body) {
  return send_all(fd, length_prefix(body.size()) + std::string(body));
}

ReplyScript::ReplyScript(std::string_view program, const std::optional<std::filesystem::path>& file) {
  if (!file) return;
  std::ifstream in(*file, std::ios::binary);
  if (!in) die(program, "cannot read " + file->string());
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    script_ = json::parse(ss.str());
  } catch (const std::exception& e) {
    die(program, std::string("the script is not JSON: ") + e.what());
  }
  if (!script_.is_object()) die(program, "the script must be a JSON object");
}

std::optional<json::Value> ReplyScript::next(const std::string& kind) {
  // Unlisted kinds share the `*` entry and so its turn count.
  const std::string key = script_.contains(kind) ? kind : "*";
  if (!script_.contains(key)) return std::nullopt;
  const json::Value& entry = script_[key];
  if (!entry.is_array()) return entry;
  if (entry.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  const size_t turn = used_[key]++;
  // With two replies, turns 0, 1, 2 give entries 0, 1, 1.
  return entry[std::min(turn, entry.size() - 1)];
}

void RequestLog::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::ofstream out(file_, std::ios::app | std::ios::binary);
  out << line << '\n';
}

FrameServer::FrameServer(std::string program, std::filesystem::path socket)
    : program_(std::move(program)), socket_(std::move(socket)) {
  ::signal(SIGPIPE, SIG_IGN);
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC) != 0) die(program_, "pipe failed", 1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket_.native();
  // The `>=` leaves room for the closing NUL, which the zeroed addr supplies.
  if (p.size() >= sizeof addr.sun_path) die(program_, "socket path too long: " + p, 1);
  std::memcpy(addr.sun_path, p.data(), p.size());
  ::unlink(p.c_str());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0)
    die(program_, "cannot listen on " + p + ": " + std::strerror(errno), 1);
  ::chmod(p.c_str(), 0600);
}

FrameServer::~FrameServer() {
  if (listener_ >= 0) ::close(listener_);
}

void FrameServer::stop_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = wake;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

void FrameServer::stop() {
  g_stop = true;
  wake(0);
}

void FrameServer::serve(const std::function<void(int conn)>& handle, Threads threads) {
  while (!g_stop) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    const int ready = ::poll(p, 2, kIdleExitMs);
    if (ready < 0 && errno == EINTR) continue;
    // 0 is the idle timeout. A wake also wins over a connection waiting at the same moment, which
    // is then not accepted.
    if (ready <= 0 || (p[1].revents & POLLIN)) break;
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    if (threads == Threads::Inline) {
      handle(conn);
      ::close(conn);
    } else {
      // The thread is detached and may outlive serve, so it copies `handle` and `conn`; what
      // `handle` refers to must live as long.
      std::thread([handle, conn] {
        handle(conn);
        ::close(conn);
      }).detach();
    }
  }
}

}  // namespace vimo::testing
