#pragma once
// Text helpers shared by every program: UTF-8, Unicode White_Space and quoting.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vimo::text {

// True for the 25 code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

// True for a format character or line or paragraph separator that shows nothing of itself
// (zero width space, bidirectional controls, soft hyphen, byte order mark, U+2028...): all of
// Unicode's Cf, Zl and Zp but the joiners and tags that are parts of characters a cell shows
// (U+200C, U+200D, U+E0020-U+E007F).
bool is_invisible_format(char32_t c);

// Trims Unicode White_Space; the input must be valid UTF-8 (invalid bytes are kept as they are).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// What the first byte of a UTF-8 sequence says: how many continuation bytes follow, the code
// point bits it carries, and the range the first continuation must lie in (the range that rules
// out overlong forms, surrogates and code points past U+10FFFF). Later continuations lie in
// 0x80-0xBF. A byte that cannot start a sequence has `valid` false.
struct Utf8Lead {
  bool valid;
  uint8_t continuations;
  uint8_t bits;
  uint8_t lower;
  uint8_t upper;
};
constexpr Utf8Lead utf8_lead(unsigned char b) {
  if (b < 0x80) return {true, 0, b, 0x80, 0xBF};
  if (b >= 0xC2 && b <= 0xDF) return {true, 1, uint8_t(b & 0x1F), 0x80, 0xBF};
  if (b >= 0xE0 && b <= 0xEF)
    return {true, 2, uint8_t(b & 0x0F), uint8_t(b == 0xE0 ? 0xA0 : 0x80), uint8_t(b == 0xED ? 0x9F : 0xBF)};
  if (b >= 0xF0 && b <= 0xF4)
    return {true, 3, uint8_t(b & 0x07), uint8_t(b == 0xF0 ? 0x90 : 0x80), uint8_t(b == 0xF4 ? 0x8F : 0xBF)};
  return {false, 0, 0, 0x80, 0xBF};
}

// The character at the start of some bytes, as far as they go.
struct Utf8Unit {
  static constexpr char32_t kInvalid = 0x110000;
  // The code point, or kInvalid for a malformed piece or a character the bytes end inside.
  char32_t code;
  // The bytes it takes: the whole character, or the maximal invalid subpart (at least one
  // byte); 0 when the bytes end inside a character that more bytes may still complete (or
  // there are none).
  size_t length;
  bool valid() const { return code != kInvalid; }
  bool cut() const { return length == 0; }
};
Utf8Unit decode_utf8(std::string_view s);

// Length of the valid UTF-8 sequence starting at s[pos], or 0 when it is invalid there.
size_t utf8_sequence_length(std::string_view s, size_t pos);
bool is_valid_utf8(std::string_view s);
// Replaces each maximal invalid subpart with U+FFFD.
std::string lossy_utf8(std::string_view s);
// Decodes a byte stream that arrives in pieces (reads of a terminal, say): a sequence cut at
// the end of one piece is held back and completed by the next, so only a sequence invalid in
// itself becomes U+FFFD.
class Utf8StreamDecoder {
 public:
  // Turns the next piece into valid UTF-8 in place, with the bytes held from the last piece in
  // front of it and an incomplete sequence at its end held back (so it can end up empty).
  void decode(std::string& piece);
  // The end of the stream: the bytes still held, as U+FFFD; empty when none are held.
  std::string finish();

 private:
  std::string held_;  // at most three bytes
};
// Decodes the valid character at s[pos] and advances pos; an invalid byte yields U+FFFD and advances one byte.
char32_t next_char(std::string_view s, size_t& pos);
void append_utf8(std::string& out, char32_t c);
// Number of characters (code points) of valid UTF-8.
size_t char_count(std::string_view s);
// The longest prefix of at most max_chars characters.
std::string_view take_chars(std::string_view s, size_t max_chars);

// The quoted form of messages: double quotes, backslash escapes for '"', '\\', \t \r \n \0,
// and \u{hex} for other non-printable or combining characters.
std::string quoted(std::string_view s);

// True when every byte is below 0x80.
bool is_ascii(std::string_view s);
std::string ascii_lower(std::string_view s);
// Full Unicode lower-case mapping: the simple mapping plus U+0130 ("i" and a combining dot)
// and the final sigma.
std::string unicode_lower(std::string_view s);

}  // namespace vimo::text
