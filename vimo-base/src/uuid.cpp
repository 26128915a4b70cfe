/*
 * Makes, prints and reads UUIDs held as 16 bytes. random_v4 fills the bytes at random and then
 * sets the version and variant bits. parse_uuid_text picks one of four forms by length, strips
 * braces or prefix and hands the rest to parse_digits, which returns either the bytes or a reason.
 */
#include "vimo/uuid.hpp"

#include <unistd.h>

#include <cerrno>

#include "vimo/error.hpp"
#include "vimo/text.hpp"

namespace vimo::uuid {

Bytes random_v4() {
  Bytes b{};
  if (getentropy(b.data(), b.size()) != 0) throw Error::os(errno).context("read random bytes for a UUID");
  // The version goes in the high half of byte 6 and the variant in the top two bits of byte 8:
  // 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, hyphens only after digit 8, 12, 16 and 20 when `hyphens` is set.
UuidParse parse_digits(std::string_view s, bool hyphens, size_t offset) {
  Bytes out{};
  size_t digit = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // digit is still 8 after the hyphen at index 8, so the index test keeps index 9 from being
    // taken as a hyphen too.
    const bool hyphen_here = hyphens && (digit == 8 || digit == 12 || digit == 16 || digit == 20) &&
                             (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_here) {
      if (c != '-') return {std::nullopt, "expected `-` at " + std::to_string(offset + i + 1)};
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      std::string shown;
      size_t pos = i;
      text::append_utf8(shown, text::next_char(s, pos));
      return {std::nullopt, "invalid character `" + shown + "` at " + std::to_string(offset + i + 1)};
    }
    // The high half comes first: `a` gives 0xA0, then `f` makes it 0xAF. The lengths
    // parse_uuid_text lets through leave 32 digits, which keeps digit / 2 below 16.
    out[digit / 2] = static_cast<uint8_t>(out[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return {out, ""};
}

std::string length_reason(size_t n) {
  return "invalid length " + std::to_string(n) + ", expected 32 or 36 characters (or a braced or urn:uuid: form)";
}

}  // namespace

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


UuidParse parse_uuid_text(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (s.size()) {
    case 32:
      return parse_digits(s, false, 0);
    case 36:
      return parse_digits(s, true, 0);
    case 38:
      if (s.front() != '{' || s.back() != '}') return {std::nullopt, "expected a braced form `{...}`"};
      // The offset makes positions count from 1 in the whole text: a bad first digit after the
      // brace is reported at 1 + 0 + 1 = 2.
      return parse_digits(s.substr(1, 36), true, 1);
    case 45:
      if (s.substr(0, kUrn.size()) != kUrn) return {std::nullopt, "expected the prefix `urn:uuid:`"};
      return parse_digits(s.substr(kUrn.size()), true, kUrn.size());
    default:
      return {std::nullopt, length_reason(s.size())};
  }
}

}  // namespace vimo::uuid
