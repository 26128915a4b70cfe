#include "vimo/uuid.hpp"

#include <unistd.h>

#include <cerrno>

#include "vimo/error.hpp"

namespace vimo::uuid {

Bytes random_v4() {
  Bytes b{};
  if (getentropy(b.data(), b.size()) != 0) throw Error::os(errno).context("read random bytes for a UUID");
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string simple(const Bytes& b) {
  std::string out;
  out.reserve(32);
  for (uint8_t v : b) {
    out += kHex[v >> 4];
    out += kHex[v & 0x0F];
  }
  return out;
}

std::string hyphenated(const Bytes& b) {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

bool is_hyphenated_lower(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace vimo::uuid
