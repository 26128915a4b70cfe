// The client's blocking frame transport.
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include "vimo/runtime/protocol.hpp"

namespace vimo::runtime::protocol {

namespace {

IoError timed_out() { return IoError(IoKind::TimedOut, "timed out"); }

// Without a deadline each call blocks; with one, it waits for readiness first and then
// neither blocks nor restarts a full wait after a signal.
void send_all(int fd, const char* data, size_t len, const Deadline* deadline) {
  while (len > 0) {
    if (deadline) wait_ready(fd, POLLOUT, *deadline);
    // MSG_NOSIGNAL: a daemon that went away is an EPIPE error, not a SIGPIPE.
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      throw IoError::os(errno);
    }
    if (n == 0) throw IoError(IoKind::WriteZero, "failed to write whole buffer");
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void recv_exact(int fd, char* data, size_t len, const Deadline* deadline) {
  while (len > 0) {
    if (deadline) wait_ready(fd, POLLIN, *deadline);
    const ssize_t n = ::recv(fd, data, len, deadline ? MSG_DONTWAIT : 0);
    if (n < 0) {
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      throw IoError::os(errno);
    }
    if (n == 0) throw IoError(IoKind::UnexpectedEof, "failed to fill whole buffer");
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void write_frame_to(int fd, std::string_view body, uint64_t max_len, const Deadline* deadline) {
  const auto header = encode_header(body.size(), max_len);
  send_all(fd, reinterpret_cast<const char*>(header.data()), header.size(), deadline);
  send_all(fd, body.data(), body.size(), deadline);
}

std::string read_frame_from(int fd, uint64_t max_len, const Deadline* deadline) {
  std::array<uint8_t, kFrameHeaderLen> header{};
  recv_exact(fd, reinterpret_cast<char*>(header.data()), header.size(), deadline);
  const size_t len = decode_header(header, max_len);
  std::string body(len, '\0');
  recv_exact(fd, body.data(), len, deadline);
  return body;
}

}  // namespace

void wait_ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    const int left = deadline.poll_timeout();
    if (left == 0) throw timed_out();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, left);
    if (r > 0) return;  // ready, or an error or hang-up that the next call reports
    if (r < 0 && errno != EINTR) throw IoError::os(errno);
  }
}

void write_frame(int fd, std::string_view body, uint64_t max_len) { write_frame_to(fd, body, max_len, nullptr); }

std::string read_frame(int fd, uint64_t max_len) { return read_frame_from(fd, max_len, nullptr); }

void write_frame(int fd, std::string_view body, const Deadline& deadline, uint64_t max_len) {
  write_frame_to(fd, body, max_len, &deadline);
}

std::string read_frame(int fd, const Deadline& deadline, uint64_t max_len) {
  return read_frame_from(fd, max_len, &deadline);
}

}  // namespace vimo::runtime::protocol
