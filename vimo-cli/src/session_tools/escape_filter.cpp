#include "session_tools/escape_filter.hpp"

#include <cstdint>
#include <cstring>

#include "vimo/text.hpp"

namespace vimo::session_tools {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool is_final_byte(char c) { return c >= 0x40 && c <= 0x7e; }

// The index just past a control sequence or character-set choice whose body starts at `pos`.
size_t skip_to_final(std::string_view s, size_t pos) {
  while (pos < s.size() && !is_final_byte(s[pos])) ++pos;
  return pos < s.size() ? pos + 1 : s.size();
}

// The index just past an operating-system command whose body starts at `pos`: its BEL, or
// the ESC "\" string terminator that titles and hyperlinks are often closed with.
size_t skip_to_string_end(std::string_view s, size_t pos) {
  for (; pos < s.size(); ++pos) {
    if (s[pos] == kBel) return pos + 1;
    if (s[pos] == kEsc && pos + 1 < s.size() && s[pos + 1] == '\\') return pos + 2;
  }
  return s.size();
}

// Session output is mostly ASCII: skip it eight bytes at a time, decode only the rest.
bool is_valid_utf8_fast(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t pos = 0;
  while (pos < s.size()) {
    if (pos + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + pos, 8);
      if ((word & kHighBits) == 0) {
        pos += 8;
        continue;
      }
    }
    const size_t len = text::utf8_sequence_length(s, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

}  // namespace

std::string strip_terminal_escapes(std::string_view text, bool raw) {
  if (raw) return std::string(text);
  std::string kept;
  kept.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const void* found = std::memchr(text.data() + pos, kEsc, text.size() - pos);
    const size_t esc = found ? static_cast<size_t>(static_cast<const char*>(found) - text.data()) : text.size();
    kept.append(text.data() + pos, esc - pos);
    if (esc + 1 >= text.size()) break;  // no ESC left, or a final one, which is dropped
    const char kind = text[esc + 1];
    if (kind == '[' || kind == '(' || kind == ')') {
      pos = skip_to_final(text, esc + 2);
    } else if (kind == ']') {
      pos = skip_to_string_end(text, esc + 2);
    } else {
      pos = esc + 1;  // only the ESC goes; the next byte is read as text (or starts a sequence)
    }
  }
  // Sequences end on ASCII bytes, so valid input stays valid; only bad input needs repair.
  if (!is_valid_utf8_fast(kept)) return text::lossy_utf8(kept);
  return kept;
}

}  // namespace vimo::session_tools
