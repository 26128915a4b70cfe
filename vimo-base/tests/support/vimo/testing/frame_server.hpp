#pragma once
// The frame server the test stand-ins (fake-vimod, fake-desktop) are built on: a Unix socket
// that takes 4-byte big-endian length-prefixed frames, a script of replies by request kind,
// and a log of what came in. Frames are read and written here with code of its own, so a
// framing fault of a client cannot be mirrored by the stand-in that tests it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::testing {

// Writes "<program>: <why>" to stderr and exits with `status`.
[[noreturn]] void die(std::string_view program, std::string_view why, int status = 2);

// The 4-byte big-endian length (the low 32 bits of n).
std::string length_prefix(uint64_t n);
// False when the peer went away first.
bool send_all(int fd, std::string_view bytes);
// One frame body; nothing when the connection ends first or the length is 0 or over 16 MiB.
std::optional<std::string> read_frame(int fd);
// The length prefix and the body; false when the peer went away first.
bool write_frame(int fd, std::string_view body);

// The script: a JSON object from request kind to a reply, or to a list of replies used one per
// request in turn (the last one repeats); the key "*" serves every kind not listed.
class ReplyScript {
 public:
  // The script file, when given (else no replies); a file that cannot be read or is not a
  // JSON object ends the program with status 2.
  ReplyScript(std::string_view program, const std::optional<std::filesystem::path>& file);

  // The reply a request of this kind gets now; advances the kind's list. Safe across threads.
  std::optional<json::Value> next(const std::string& kind);

 private:
  json::Value script_ = json::Value::object();
  std::mutex mutex_;
  std::map<std::string, size_t> used_;
};

// Appends one line per request to a file, across threads.
class RequestLog {
 public:
  explicit RequestLog(std::filesystem::path file) : file_(std::move(file)) {}
  void append(std::string_view line);

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
};

// A listening socket and its accept loop.
class FrameServer {
 public:
  enum class Threads { Inline, PerConnection };

  // Listens on `socket` (mode 0600, replacing what was there); its directory must exist.
  // Failing ends the program with status 1.
  FrameServer(std::string program, std::filesystem::path socket);
  ~FrameServer();
  FrameServer(const FrameServer&) = delete;
  FrameServer& operator=(const FrameServer&) = delete;

  // SIGTERM and SIGINT end `serve` instead of the process.
  void stop_on_signals();

  // Hands each connection to `handle`, closing it once `handle` returns, until `stop`, a stop
  // signal or 30 s without a connection. With PerConnection each runs on a thread of its own,
  // so a held stream does not block other requests.
  void serve(const std::function<void(int conn)>& handle, Threads threads);

  // Ends `serve` after the connection at hand; safe from any thread.
  void stop();

  const std::filesystem::path& socket() const { return socket_; }

 private:
  std::string program_;
  std::filesystem::path socket_;
  int listener_ = -1;
};

}  // namespace vimo::testing
