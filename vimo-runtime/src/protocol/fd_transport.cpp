// The client's blocking frame transport.
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include "vimo/runtime/protocol.hpp"

namespace vimo::runtime::protocol {

namespace {

void send_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    // MSG_NOSIGNAL: a daemon that went away is an EPIPE error, not a SIGPIPE.
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::os(errno);
    }
    if (n == 0) throw IoError(IoKind::WriteZero, "failed to write whole buffer");
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void recv_exact(int fd, char* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::os(errno);
    }
    if (n == 0) throw IoError(IoKind::UnexpectedEof, "failed to fill whole buffer");
    data += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

void write_frame(int fd, std::string_view body, uint64_t max_len) {
  const auto header = encode_header(body.size(), max_len);
  send_all(fd, reinterpret_cast<const char*>(header.data()), header.size());
  send_all(fd, body.data(), body.size());
}

std::string read_frame(int fd, uint64_t max_len) {
  std::array<uint8_t, kFrameHeaderLen> header{};
  recv_exact(fd, reinterpret_cast<char*>(header.data()), header.size());
  const size_t len = decode_header(header, max_len);
  std::string body(len, '\0');
  recv_exact(fd, body.data(), len);
  return body;
}

}  // namespace vimo::runtime::protocol
