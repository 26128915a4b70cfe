/*
 * Converts a body length to and from the four-byte big-endian header of a frame, refusing lengths
 * over the limit as InvalidInput when sending and as InvalidData when reading.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "vimo/error.hpp"
#include "vimo/runtime/protocol.hpp"

namespace vimo::runtime::protocol {

void check_body_len(size_t body_len, uint64_t max_len) {
  if (body_len > max_len) throw IoError(IoKind::InvalidInput, fmt::format("frame too large: {}", body_len));
}

std::array<uint8_t, kFrameHeaderLen> encode_header(size_t body_len, uint64_t max_len) {
  // Capped at 32 bits whatever the caller allows, so the cast below cannot cut the length.
  check_body_len(body_len, std::min<uint64_t>(max_len, UINT32_MAX));
  const auto n = static_cast<uint32_t>(body_len);
  // A length of 300 becomes 0, 0, 1, 44.
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

void check_frame_len(uint64_t len, uint64_t max_len) {
  if (len == 0 || len > max_len)
    throw IoError(IoKind::InvalidData, fmt::format("frame length out of bounds: {}", len));
}

size_t decode_header(const std::array<uint8_t, kFrameHeaderLen>& h, uint64_t max_len) {
  // Widened before shifting, since a first byte of 128 or more would overflow a signed int.
  const uint32_t len = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
  check_frame_len(len, max_len);
  return len;
}

}  // namespace vimo::runtime::protocol
