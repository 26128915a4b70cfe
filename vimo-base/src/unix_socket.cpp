/*
 * Opens a blocking, close-on-exec stream connection to a Unix-domain socket, with an optional
 * deadline. connect_unix turns the path into a sockaddr_un, runs the caller's directory check
 * before any socket exists, then connects in non-blocking mode so that the deadline can bound the
 * wait. Once connected, the descriptor goes back to blocking mode, the peer's uid is held against
 * the policy and the send and receive limits are set.
 */
#include "vimo/unix_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "vimo/deadline.hpp"

namespace vimo::io {

namespace {

using clock = std::chrono::steady_clock;

[[noreturn]] void fail_os(int errnum) { throw ConnectError(errnum, Error::os_text(errnum)); }

socklen_t fill_address(const std::string& path, sockaddr_un& addr) {
  if (path.find('\0') != std::string::npos) throw ConnectError(0, "paths must not contain interior null bytes");
  if (path.size() >= sizeof(addr.sun_path)) throw ConnectError(0, "path must be shorter than SUN_LEN");
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // The length covers the bytes before sun_path, the path and its final zero: 2 + 6 + 1 = 9 for
  // `a.sock` on Linux. An empty path adds nothing.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.empty() ? 0 : 1));
}

void set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0) fail_os(errno);
}

// Milliseconds left before `deadline` for poll, -1 without one; throws once it has passed.
int left_ms(std::optional<clock::time_point> deadline) {
  if (!deadline) return -1;
  const int left = Deadline{*deadline}.poll_timeout();
  // Throwing at 0 lets connect_by go round again after a poll that timed out: the next call here
  // ends the wait.
  if (left == 0) fail_os(ETIMEDOUT);
  return left;
}

// A full listen queue answers a non-blocking connect with EAGAIN; it is tried again until the
// deadline. A connect in progress is waited for.
void connect_by(int fd, const sockaddr_un& addr, socklen_t len, std::optional<clock::time_point> deadline) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return;
    const int err = errno;
    if (err == EAGAIN) {
      const int left = left_ms(deadline);
      // Sleeps 10 ms without a deadline or with 250 ms left, but 4 ms when only 4 are left.
      std::this_thread::sleep_for(std::chrono::milliseconds(left < 0 || left > 10 ? 10 : left));
      continue;
    }
    if (err != EINPROGRESS && err != EINTR) fail_os(err);
    for (;;) {
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, left_ms(deadline));
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) fail_os(errno);
    }
    // A socket also polls as writable after a failed connect, so SO_ERROR decides the result.
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) fail_os(errno);
    if (so_error != 0) fail_os(so_error);
    return;
  }
}

void check_peer(int fd, PeerPolicy policy) {
  if (policy == PeerPolicy::Any) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) fail_os(errno);
  if (cred.uid == ::geteuid() || (policy == PeerPolicy::SelfOrRoot && cred.uid == 0)) return;
  throw ConnectError(EPERM, "socket is served by uid " + std::to_string(cred.uid) + ", not by this user", cred.uid);
}

// A socket without time-outs still works; failures here are ignored.
void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return;
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

UniqueFd connect_unix(const std::filesystem::path& path, const ConnectOptions& options) {
  std::optional<clock::time_point> deadline;
  // The clock starts before check_directory runs, so the time that takes counts against the
  // deadline.
  if (options.connect_timeout.count() > 0) deadline = clock::now() + options.connect_timeout;
  sockaddr_un addr;
  const socklen_t addr_len = fill_address(path.native(), addr);
  if (options.check_directory) {
    if (std::string why = options.check_directory(); !why.empty()) throw ConnectError(0, std::move(why));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) fail_os(errno);
  connect_by(fd.get(), addr, addr_len, deadline);
  // The time-outs set below bound blocking calls; with O_NONBLOCK left on they would have no
  // effect.
  set_blocking(fd.get(), true);
  check_peer(fd.get(), options.peer);
  set_timeout(fd.get(), SO_RCVTIMEO, options.receive_timeout);
  set_timeout(fd.get(), SO_SNDTIMEO, options.send_timeout);
  return fd;
}

}  // namespace vimo::io
