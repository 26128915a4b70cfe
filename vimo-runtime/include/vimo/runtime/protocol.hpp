#pragma once
// The runtime wire format: length-prefixed frames carrying one JSON envelope each.
//
// The codec is pure over bytes so that the daemon's asynchronous transport and the client's
// blocking one share the limits, texts and envelope layout.
#include <array>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/deadline.hpp"
#include "vimo/io.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::protocol {

// A frame body holds 1 to 16 MiB.
inline constexpr size_t kMaxFrameLen = 0x1000000;
inline constexpr size_t kFrameHeaderLen = 4;

// The transport's errors are the base I/O errors: a kind, the errno for Os errors, and the
// display text as the message.
using IoKind = io::IoKind;
using IoError = io::IoError;

// Pure frame checks. Throw IoError. `max_len` is the runtime socket's 16 MiB unless a
// protocol with the same framing (the desktop application's control socket) sets its own.
// A body over max_len: InvalidInput "frame too large: N".
void check_body_len(size_t body_len, uint64_t max_len = kMaxFrameLen);
// The 4 big-endian length bytes of a body, after check_body_len.
std::array<uint8_t, kFrameHeaderLen> encode_header(size_t body_len, uint64_t max_len = kMaxFrameLen);
// The announced length; 0 or over max_len: InvalidData "frame length out of bounds: N".
// Call before allocating the body buffer.
size_t decode_header(const std::array<uint8_t, kFrameHeaderLen>& header, uint64_t max_len = kMaxFrameLen);
void check_frame_len(uint64_t len, uint64_t max_len = kMaxFrameLen);

// Blocking transport over a connected stream socket (sends use MSG_NOSIGNAL). The end of the
// stream inside a frame is UnexpectedEof "failed to fill whole buffer"; a send that accepts
// nothing is WriteZero "failed to write whole buffer". EINTR is retried.
void write_frame(int fd, std::string_view body, uint64_t max_len = kMaxFrameLen);
std::string read_frame(int fd, uint64_t max_len = kMaxFrameLen);

// A bound on one blocking exchange. Past its instant or at its stop flag, TimedOut "timed out";
// a signal that sets no flag shortens nothing, and it never restarts the wait.
using Deadline = vimo::Deadline;
void write_frame(int fd, std::string_view body, const Deadline& deadline, uint64_t max_len = kMaxFrameLen);
std::string read_frame(int fd, const Deadline& deadline, uint64_t max_len = kMaxFrameLen);
// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), throwing TimedOut past the deadline.
using io::wait_ready;

struct RuntimeError {
  std::string code;
  std::string message;
};

struct RuntimeRequest {
  std::string request_id;
  uint32_t version = 1;
  std::string kind;
  json::Value payload;  // null when absent
};

struct RuntimeResponse {
  std::string request_id;
  uint32_t version = 1;
  bool ok = false;
  std::optional<json::Value> data;
  std::optional<RuntimeError> error;
};

// Compact bodies with the envelope fields in table order; objects inside are sorted by key.
std::string encode_request(const RuntimeRequest& req);
std::string encode_response(const RuntimeResponse& resp);
// Appends encode_response's bytes to `out`, which grows once, to its final size.
void append_response(std::string& out, const RuntimeResponse& resp);
// The response's frame with room for its 4 length bytes, which the sender fills in once the
// length is checked, then encode_response's bytes, in a buffer of its final size.
std::string encode_response_frame(const RuntimeResponse& resp);
// encode_response's text around the compact `data` (or null), for a writer that writes the
// data itself: before + data + after.
struct ResponseEnvelope {
  std::string before_data;
  std::string after_data;
};
ResponseEnvelope response_envelope(const RuntimeResponse& resp);

// Strict decoders (object or array form). Throw json::ParseError with the decoder's text and
// its position.
RuntimeRequest decode_request(std::string_view body);
RuntimeResponse decode_response(std::string_view body);

}  // namespace vimo::runtime::protocol
