#include "client/connect.hpp"

#include <algorithm>
#include <cerrno>

#include "vimo/runtime/client.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::client {

namespace {

constexpr int kTimeoutSeconds = 15;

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

}  // namespace detail

}  // namespace vimo::runtime::client
