// The client's blocking frame transport, on the base socket loops.
#include "vimo/runtime/protocol.hpp"

namespace vimo::runtime::protocol {

namespace {

// The header is encoded first because that checks the size: a body that is too long throws before
// a single byte is sent, and the stream stays in step.
void write_frame_to(int fd, std::string_view body, uint64_t max_len, const Deadline* deadline) {
  const auto header = encode_header(body.size(), max_len);
  io::send_all(fd, std::string_view(reinterpret_cast<const char*>(header.data()), header.size()), deadline);
  io::send_all(fd, body, deadline);
}

// The length is checked against max_len before the body is allocated, so a bad header cannot ask
// for a huge buffer.
std::string read_frame_from(int fd, uint64_t max_len, const Deadline* deadline) {
  std::array<uint8_t, kFrameHeaderLen> header{};
  io::receive_exact(fd, reinterpret_cast<char*>(header.data()), header.size(), deadline);
  const size_t len = decode_header(header, max_len);
  std::string body(len, '\0');
  io::receive_exact(fd, body.data(), len, deadline);
  return body;
}

}  // namespace

void write_frame(int fd, std::string_view body, uint64_t max_len) { write_frame_to(fd, body, max_len, nullptr); }

std::string read_frame(int fd, uint64_t max_len) { return read_frame_from(fd, max_len, nullptr); }

// Header and body share this one deadline; the overloads without one pass a null pointer instead.
void write_frame(int fd, std::string_view body, const Deadline& deadline, uint64_t max_len) {
  write_frame_to(fd, body, max_len, &deadline);
}

std::string read_frame(int fd, const Deadline& deadline, uint64_t max_len) {
  return read_frame_from(fd, max_len, &deadline);
}

}  // namespace vimo::runtime::protocol
