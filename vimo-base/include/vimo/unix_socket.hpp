#pragma once
// The one Unix-socket client connect: the address, a check of the socket's directory, the
// connect itself under a deadline, the peer's uid and the receive and send time-outs.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vimo/io.hpp"

namespace vimo::io {

// Whose socket may be talked to.
enum class PeerPolicy { Self, SelfOrRoot, Any };

struct ConnectOptions {
  PeerPolicy peer = PeerPolicy::Self;
  // Run before connecting; a non-empty text refuses the socket with it.
  std::function<std::string()> check_directory;
  // Zero: no limit. The connect deadline is fixed at the start, so EINTR does not restart it.
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds receive_timeout{15000};
  std::chrono::milliseconds send_timeout{15000};
};

// A refused or failed connect; the message is the reason's own text ("path must be shorter
// than SUN_LEN", the directory check's text, the system's error, or "socket is served by uid
// N, not by this user").
class ConnectError : public IoError {
 public:
  ConnectError(int code, std::string message, std::optional<uid_t> peer_uid = std::nullopt)
      : IoError(code, std::move(message)), peer_uid_(peer_uid) {}
  std::optional<uid_t> peer_uid() const { return peer_uid_; }

 private:
  std::optional<uid_t> peer_uid_;
};

// A connected, close-on-exec, blocking stream socket.
UniqueFd connect_unix(const std::filesystem::path& path, const ConnectOptions& options = {});

}  // namespace vimo::io
