#include "connect.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "vimo/runtime/client.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::client::detail {

namespace {

[[noreturn]] void fail(const profile::ProfilePaths& paths, const std::string& why) {
  throw RuntimeClientError::not_running("connect " + text::lossy_utf8(paths.socket.native()) + " failed: " + why);
}

// The address and its length; a path that does not fit with its NUL is refused here.
socklen_t fill_address(const profile::ProfilePaths& paths, sockaddr_un& addr) {
  const std::string& path = paths.socket.native();
  if (path.find('\0') != std::string::npos) fail(paths, "paths must not contain interior null bytes");
  if (path.size() >= sizeof(addr.sun_path)) fail(paths, "path must be shorter than SUN_LEN");
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const size_t len = offsetof(sockaddr_un, sun_path) + path.size() + (path.empty() ? 0 : 1);
  return static_cast<socklen_t>(len);
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  // A time-out of zero would mean none: the shortest is a millisecond.
  const int64_t ms = std::max<int64_t>(timeout.count(), 1);
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  // A socket without time-outs still works; failures here are ignored.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A socket in a shared directory could be served by another user; such a peer gets no request.
void check_peer(const profile::ProfilePaths& paths, int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) fail(paths, Error::os_text(errno));
  if (cred.uid != geteuid()) fail(paths, "socket is served by uid " + std::to_string(cred.uid) + ", not by this user");
}

}  // namespace

UniqueFd connect_daemon(const profile::ProfilePaths& paths, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) fail(paths, Error::os_text(errno));
  sockaddr_un addr;
  const socklen_t addr_len = fill_address(paths, addr);
  if (paths.default_socket_location) {
    if (const std::string why = profile::check_private_socket_dir(paths.socket_dir); !why.empty()) fail(paths, why);
  }
  // Set before the connect, which waits on a full backlog (a daemon that stopped accepting).
  set_timeouts(fd.get(), timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) fail(paths, Error::os_text(errno));
  check_peer(paths, fd.get());
  return fd;
}

}  // namespace vimo::runtime::client::detail
