#include "client/connect.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "vimo/runtime/client.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::client {

namespace {

constexpr int kTimeoutSeconds = 15;
// A look at the named socket, not a call: a listener whose queue stays full counts as there.
constexpr auto kLookTimeout = std::chrono::milliseconds(100);

}  // namespace

io::ConnectOptions daemon_connect_options(const profile::ProfilePaths& paths) {
  io::ConnectOptions options;
  // A socket in a shared directory could be served by another user; such a peer gets no request.
  options.peer = io::PeerPolicy::Self;
  if (paths.default_socket_location) {
    options.check_directory = [dir = paths.socket_dir] { return profile::check_private_socket_dir(dir); };
  }
  options.connect_timeout = options.receive_timeout = options.send_timeout = std::chrono::seconds(kTimeoutSeconds);
  return options;
}

namespace detail {

namespace {

[[noreturn]] void fail(const profile::ProfilePaths& paths, const std::string& why) {
  throw RuntimeClientError::not_running("connect " + text::lossy_utf8(paths.socket.native()) + " failed: " + why);
}

}  // namespace

io::UniqueFd connect_daemon(const profile::ProfilePaths& paths, const io::ConnectOptions& options) {
  try {
    return io::connect_unix(paths.socket, options);
  } catch (const io::ConnectError& e) {
    // Only the connect's own deadline times out: a daemon whose queue stays full is there.
    if (e.code() == ETIMEDOUT) throw RuntimeClientError::not_answering(paths.socket);
    fail(paths, e.message());
  }
}

io::UniqueFd connect_daemon(const profile::ProfilePaths& paths, std::chrono::milliseconds timeout) {
  io::ConnectOptions options = daemon_connect_options(paths);
  // A time-out of zero would mean none: the shortest is a millisecond.
  options.connect_timeout = options.receive_timeout = options.send_timeout =
      std::max(timeout, std::chrono::milliseconds(1));
  return connect_daemon(paths, options);
}

io::UniqueFd connect_daemon(const profile::ProfilePaths& paths) { return connect_daemon(paths, daemon_connect_options(paths)); }

namespace {

// The socket is not the one the socket directory gives: VIMO_RUNTIME_SOCKET named it.
bool named_by_variable(const profile::ProfilePaths& paths) {
  return paths.socket != paths.socket_dir / (paths.profile + ".sock");
}

bool is_socket_file(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The connect's failure at the named socket; none when it connected (or timed out: a full queue).
std::optional<io::ConnectError> named_socket_connect(const profile::ProfilePaths& paths) {
  io::ConnectOptions look = daemon_connect_options(paths);
  look.connect_timeout = kLookTimeout;
  try {
    (void)io::connect_unix(paths.socket, look);
  } catch (const io::ConnectError& e) {
    if (e.code() != ETIMEDOUT) return e;
  }
  return std::nullopt;
}

}  // namespace

std::string named_socket_fault(const profile::ProfilePaths& paths) {
  if (!named_by_variable(paths)) return {};
  const std::string& native = paths.socket.native();
  if (native.empty()) return "VIMO_RUNTIME_SOCKET is set but empty";
  const auto failure = named_socket_connect(paths);
  if (!failure) return {};
  const std::string named = "VIMO_RUNTIME_SOCKET names " + text::lossy_utf8(native) + ": ";
  switch (failure->code()) {
    case ENOENT: {
      // Nothing there yet is the daemon's to bind; a directory that is not there it cannot make.
      const std::filesystem::path dir = paths.socket.has_parent_path() ? paths.socket.parent_path() : ".";
      struct stat st;
      if (::stat(dir.c_str(), &st) == 0) return {};
      return named + "its directory " + text::lossy_utf8(dir.native()) + " does not exist";
    }
    case ECONNREFUSED:
      // A socket left behind is the daemon's to replace; any other file it must not remove.
      return is_socket_file(paths.socket) ? std::string() : named + "it is not a socket";
    default:
      return named + failure->message();
  }
}

bool named_socket_refused(const profile::ProfilePaths& paths) {
  if (!named_by_variable(paths) || paths.socket.empty()) return false;
  const auto failure = named_socket_connect(paths);
  return failure && failure->code() == ECONNREFUSED && is_socket_file(paths.socket);
}

}  // namespace detail

}  // namespace vimo::runtime::client
