/*
 * Decodes, repairs, trims, escapes and lowercases UTF-8 text. Nearly everything rests on
 * decode_utf8, which tells a valid sequence from a malformed one and from one the input ends
 * inside. Validation, lossy repair and the stream decoder use that distinction, while the
 * character-level helpers step through text with next_char and see malformed bytes as U+FFFD. The
 * stream decoder keeps an unfinished sequence between decode calls, so finish has to follow the
 * last piece to release it.
 */
#include "vimo/text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace vimo::text {

bool is_invisible_format(char32_t c) {
  // The two zero-width joiner characters and the tag characters are also in category Cf, so they
  // have to be let through before the category test.
  if (c == 0x200C || c == 0x200D || (c >= 0xE0020 && c <= 0xE007F)) return false;
  const utf8proc_category_t category = utf8proc_category(utf8proc_int32_t(c));
  return category == UTF8PROC_CATEGORY_CF || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// An invalid result carries its reason in the length: 0 means the input ended before the sequence
// did (or was empty), and a positive value counts the malformed bytes to skip. For E2 82 AC the
// code grows from 0x2 to 0x82 to 0x20AC, with length 3.
Utf8Unit decode_utf8(std::string_view s) {
  if (s.empty()) return {Utf8Unit::kInvalid, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  const Utf8Lead lead = utf8_lead(b0);
  if (!lead.valid) return {Utf8Unit::kInvalid, 1};
  char32_t code = lead.bits;
  unsigned char lower = lead.lower, upper = lead.upper;
  for (size_t i = 1; i <= lead.continuations; ++i) {
    if (i == s.size()) return {Utf8Unit::kInvalid, 0};
    const auto c = static_cast<unsigned char>(s[i]);
    // The offending byte is not counted in i, so it can still start the next character. The lead's
    // own bounds apply to the first continuation byte; later ones get the full 80 to BF range.
    if (c < lower || c > upper) return {Utf8Unit::kInvalid, i};
    code = (code << 6) | (c & 0x3F);
    lower = 0x80;
    upper = 0xBF;
  }
  return {code, size_t{lead.continuations} + 1};
}

// Returns 0 for malformed and cut sequences alike, which is unambiguous because a valid one has at
// least one byte. pos may equal s.size() but not exceed it, or substr throws.
size_t utf8_sequence_length(std::string_view s, size_t pos) {
  const Utf8Unit u = decode_utf8(s.substr(pos));
  return u.valid() ? u.length : 0;
}

bool is_valid_utf8(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (size_t i = 0; i < s.size();) {
    // Mostly ASCII: eight bytes at a time while they last.
    if (i + 8 <= s.size()) {
      uint64_t word;
      // memcpy reads the word without alignment or aliasing trouble. A word with any high bit set
      // falls through to decode one character, after which the word test is tried again from the
      // new position.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const size_t len = utf8_sequence_length(s, i);
    if (!len) return false;
    i += len;
  }
  return true;
}

namespace {

// Length of the maximal subpart of an ill-formed sequence at pos (at least 1): a character the
// text ends inside is malformed as a whole.
size_t invalid_subpart_length(std::string_view s, size_t pos) {
  // E2 82 at the end of the text gives 2, while E2 followed by 'A' gives 1 and leaves the 'A' to
  // be read normally.
  const Utf8Unit u = decode_utf8(s.substr(pos));
  return u.cut() ? s.size() - pos : u.length;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = utf8_sequence_length(s, i);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // These bytes are U+FFFD in UTF-8. One stands in for each malformed subpart, so the output
      // can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      i += invalid_subpart_length(s, i);
    }
  }
  return out;
}

namespace {

// Length of the valid but incomplete sequence at the end of s (0 to 3 bytes).
size_t incomplete_tail_length(std::string_view s) {
  // The longest sequence is four bytes, so an incomplete one has at most three and looking further
  // back is pointless.
  const size_t stop = s.size() > 3 ? s.size() - 3 : 0;
  for (size_t p = s.size(); p > stop;) {
    const unsigned char c = static_cast<unsigned char>(s[--p]);
    // Continuation bytes are skipped to reach the nearest lead, which alone decides. For 'a' E2 82
    // the scan stops at E2, finds it cut and returns 2.
    if ((c & 0xC0) == 0x80) continue;
    return decode_utf8(s.substr(p)).cut() ? s.size() - p : 0;
  }
  return 0;
}

}  // namespace

// Rewrites piece in place as valid UTF-8. It may come out empty when all it held was the start of
// a character.
void Utf8StreamDecoder::decode(std::string& piece) {
  if (!held_.empty()) {
    // Held bytes must go in front before any check, since they only make sense together with the
    // bytes that follow.
    piece.insert(0, held_);
    held_.clear();
  }
  if (is_ascii(piece)) return;
  // The unfinished tail is taken off before validation; otherwise lossy_utf8 would replace a
  // character whose remaining bytes may arrive in the next piece.
  if (const size_t tail = incomplete_tail_length(piece)) {
    held_.assign(piece, piece.size() - tail, tail);
    piece.resize(piece.size() - tail);
  }
  if (!is_valid_utf8(piece)) piece = lossy_utf8(piece);
}

// No more bytes can complete the held sequence, so it becomes a single U+FFFD; with nothing held
// the result is empty. Clearing leaves the decoder ready for another stream.
std::string Utf8StreamDecoder::finish() {
  std::string rest = lossy_utf8(held_);
  held_.clear();
  return rest;
}

// Always advances pos, so loops over it end; callers must ensure pos < s.size(). A malformed
// sequence is consumed one byte at a time, unlike in lossy_utf8: a trailing E2 82 reads as two
// U+FFFD here but is repaired to one there.
char32_t next_char(std::string_view s, size_t& pos) {
  const Utf8Unit u = decode_utf8(s.substr(pos));
  if (!u.valid()) {
    pos += 1;
    return 0xFFFD;
  }
  pos += u.length;
  return u.code;
}

// Picks the shortest encoding for c: 0xE9 becomes C3 A9. Ranges are not checked, so c must be a
// real Unicode scalar value.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) next_char(s, i);
  return n;
}

// The result is a view into s that ends on a character boundary, or all of s when it has fewer
// characters.
std::string_view take_chars(std::string_view s, size_t max_chars) {
  size_t i = 0;
  for (size_t n = 0; n < max_chars && i < s.size(); ++n) next_char(s, i);
  return s.substr(0, i);
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Decoding moves a copy of the position, so the first character that is not white space stays
    // in the result.
    size_t next = i;
    if (!is_white_space(next_char(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Finds the last character by stepping back over continuation bytes, at most four bytes in
    // total. With 'a' E3 80 80, start goes from 3 to 1, U+3000 is decoded and end becomes 1.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t pos = start;
    const char32_t c = next_char(s, pos);
    // Decoding must land exactly on end; if it doesn't, the tail is malformed and trimming stops
    // there.
    if (pos != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

namespace {

bool is_printable(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    case UTF8PROC_CATEGORY_ZS:
      // The plain space is the one separator shown as itself; others, such as the no-break space,
      // get escaped.
      return c == ' ';
    default:
      return true;
  }
}

bool is_grapheme_extend(char32_t c) {
  const auto* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  return p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
}

}  // namespace

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const char32_t c = next_char(s, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_printable(c) && !is_grapheme_extend(c)) {
      append_utf8(out, c);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    }
  }
  out += '"';
  return out;
}

// Eight bytes at a time: most text the system handles (terminal output above all) is ASCII.
bool is_ascii(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & kHighBits) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) & 0x80) return false;
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes from 0x80 up are left alone, so multi-byte sequences survive unchanged.
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

namespace {

bool is_cased(char32_t c) {
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT;
}

bool is_case_ignorable(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  switch (c) {
    case U'\'': case U'.': case U':': case U'\u00B7': case U'\u0387': case U'\u05F4': case U'\u2018':
    case U'\u2019': case U'\u2024': case U'\u2027': case U'\uFE13': case U'\uFE52': case U'\uFE55':
    case U'\uFF07': case U'\uFF0E': case U'\uFF1A':
      return true;
    default:
      return false;
  }
}

// A capital sigma ends a word when a cased letter comes before it and none after it
// (case-ignorable characters skipped on both sides).
bool is_final_sigma(const std::u32string& chars, size_t at) {
  bool cased_before = false;
  // The nearest character that isn't ignorable decides. The decrement inside the condition lets at
  // == 0 skip the loop, so a sigma standing alone is not final.
  for (size_t i = at; i-- > 0;) {
    if (is_case_ignorable(chars[i])) continue;
    cased_before = is_cased(chars[i]);
    break;
  }
  if (!cased_before) return false;
  for (size_t i = at + 1; i < chars.size(); ++i) {
    if (is_case_ignorable(chars[i])) continue;
    return !is_cased(chars[i]);
  }
  return true;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  if (is_ascii(s)) return ascii_lower(s);
  // The sigma rule looks both ways from a character, so the whole text is decoded first. Malformed
  // bytes end up as U+FFFD in the result.
  const std::u32string chars = decode(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // utf8proc_tolower maps one code point to one code point, so a mapping that yields two, or
    // depends on context like sigma below, needs its own branch.
    if (c == U'\u0130') {  // capital I with dot above: "i" and a combining dot
      append_utf8(out, U'i');
      append_utf8(out, U'\u0307');
    } else if (c == U'\u03A3') {
      append_utf8(out, is_final_sigma(chars, i) ? U'\u03C2' : U'\u03C3');
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

}  // namespace vimo::text
