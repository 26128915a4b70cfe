#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vimo/text.hpp"

namespace t = vimo::text;

TEST(Text, TrimUsesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(t::trim("\u3000\t a b \u2029\n"), "a b");
  EXPECT_EQ(t::trim("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not white space
  EXPECT_EQ(t::trim("\xC2\x85x\xC2\xA0"), "x");
  EXPECT_EQ(t::trim("   "), "");
  EXPECT_EQ(t::trim_start("  x "), "x ");
  EXPECT_EQ(t::trim_end("  x "), "  x");
}

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x82", "\uFFFD"},             // truncated sequence: one replacement
      {"\xE2\x82x", "\uFFFDx"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte
      {"\xF0\x9F\x98\x80", "\U0001F600"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::lossy_utf8(c.in), c.out);
  EXPECT_TRUE(t::is_valid_utf8("h\u00e9"));
  EXPECT_FALSE(t::is_valid_utf8("\xC3"));
}

// The one decoder, case by case: every valid form at its bounds, every invalid form (with the
// maximal subpart it takes) and characters cut by the end of the bytes.
TEST(Text, DecodeUtf8Table) {
  constexpr char32_t bad = t::Utf8Unit::kInvalid;
  const struct {
    std::string in;
    char32_t code;
    size_t length;
  } cases[] = {
      {"", bad, 0},
      {"A", U'A', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBFx", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", bad, 1},                  // a lone continuation
      {"\xBF\x80", bad, 1},
      {"\xC0\xAF", bad, 1},              // overlong leads
      {"\xC1\xBF", bad, 1},
      {"\xF5\x80\x80\x80", bad, 1},      // leads past U+10FFFF
      {"\xFF", bad, 1},
      {"\xE0\x80\x80", bad, 1},          // overlong three-byte form
      {"\xE0\x9F\xBF", bad, 1},
      {"\xED\xA0\x80", bad, 1},          // a surrogate
      {"\xF0\x8F\xBF\xBF", bad, 1},      // overlong four-byte form
      {"\xF4\x90\x80\x80", bad, 1},      // past U+10FFFF
      {"\xC2\x41", bad, 1},              // a lead without its continuation
      {"\xE2\x82x", bad, 2},
      {"\xF0\x9F\x98x", bad, 3},
      {"\xE2\x82\xC2\xA2", bad, 2},      // a new lead ends the subpart
      {"\xC2", bad, 0},                  // cut: more bytes may complete it
      {"\xE2\x82", bad, 0},
      {"\xF0\x9F\x98", bad, 0},
      {"\xE0", bad, 0},
      {"\xE0\x80", bad, 1},              // cut, but invalid already
      {"\xF4\x90", bad, 1},
  };
  for (const auto& c : cases) {
    const t::Utf8Unit u = t::decode_utf8(c.in);
    EXPECT_EQ(u.code, c.code) << ::testing::PrintToString(c.in);
    EXPECT_EQ(u.length, c.length) << ::testing::PrintToString(c.in);
  }
}

// Every code point decodes from its own encoding and from nothing shorter; every other prefix
// of every sequence up to four bytes (bytes taken from each class the bounds tell apart) is
// invalid or cut exactly where no encoding continues it.
TEST(Text, DecodeUtf8AgreesWithTheEncodingOfEveryCodePoint) {
  std::set<std::string> proper_prefixes;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string encoded;
    t::append_utf8(encoded, c);
    const t::Utf8Unit u = t::decode_utf8(encoded);
    ASSERT_EQ(u.code, c);
    ASSERT_EQ(u.length, encoded.size());
    for (size_t n = 1; n < encoded.size(); ++n) {
      ASSERT_TRUE(t::decode_utf8(encoded.substr(0, n)).cut()) << std::hex << uint32_t(c) << " cut at " << n;
      proper_prefixes.insert(encoded.substr(0, n));
    }
  }
  const unsigned char classes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF4, 0xFF};
  const auto check = [&](const std::string& in) {
    const t::Utf8Unit u = t::decode_utf8(in);
    if (u.valid()) return;
    if (u.cut()) {
      ASSERT_TRUE(proper_prefixes.count(in)) << ::testing::PrintToString(in);
      return;
    }
    // The maximal subpart: a prefix that an encoding may continue, and no longer one.
    ASSERT_TRUE(u.length == 1 || proper_prefixes.count(in.substr(0, u.length))) << ::testing::PrintToString(in);
    ASSERT_FALSE(proper_prefixes.count(in.substr(0, u.length + 1))) << ::testing::PrintToString(in);
    for (size_t n = 1; n <= in.size(); ++n) {
      const t::Utf8Unit whole = t::decode_utf8(in.substr(0, n));
      ASSERT_FALSE(whole.valid() && whole.length == n) << ::testing::PrintToString(in);
    }
  };
  for (unsigned lead = 0; lead < 256; ++lead) {
    const std::string one(1, char(lead));
    check(one);
    for (unsigned char b1 : classes) {
      check(one + char(b1));
      for (unsigned char b2 : classes) {
        check(one + char(b1) + char(b2));
        for (unsigned char b3 : classes) check(one + char(b1) + char(b2) + char(b3));
      }
    }
  }
}

// Feeds the pieces in turn; the decoded pieces, then what the end of the stream adds.
std::vector<std::string> decode_stream(const std::vector<std::string>& pieces) {
  t::Utf8StreamDecoder decoder;
  std::vector<std::string> out;
  for (std::string piece : pieces) {
    decoder.decode(piece);
    out.push_back(piece);
  }
  out.push_back(decoder.finish());
  return out;
}

TEST(Text, StreamDecoderRejoinsEverySplitOfACharacter) {
  for (const std::string character : {"\u00e9", "\u6f22", "\U0001F600"}) {
    const std::string text = "a" + character + "b";
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      const auto out = decode_stream({text.substr(0, cut), text.substr(cut)});
      EXPECT_EQ(out[0] + out[1], text) << character << " cut at " << cut;
      EXPECT_EQ(out[2], "");
    }
    std::vector<std::string> bytes;
    for (const char b : text) bytes.emplace_back(1, b);
    std::string joined;
    for (const std::string& piece : decode_stream(bytes)) joined += piece;
    EXPECT_EQ(joined, text) << character << " one byte at a time";
  }
}

TEST(Text, StreamDecoderReplacesOnlyWhatIsInvalidOrLeftAtTheEnd) {
  const struct {
    std::vector<std::string> pieces, out;  // out: each piece decoded, then the end of the stream
  } cases[] = {
      {{"\xE6\xBC", "\xA2x"}, {"", "\u6f22x", ""}},
      {{"a\xFF", "b"}, {"a\uFFFD", "b", ""}},                       // an invalid lead is not held
      {{"\xC0", "\xAF"}, {"\uFFFD", "\uFFFD", ""}},
      {{"ok \xE6\xBC"}, {"ok ", "\uFFFD"}},                          // cut off by the end of the stream
      {{"\xE6", "x"}, {"", "\uFFFDx", ""}},                          // the next piece does not continue it
      {{"\xE6\xBC", "\xE6\xBC\xA2"}, {"", "\uFFFD\u6f22", ""}},
      {{"\xE0\x80"}, {"\uFFFD\uFFFD", ""}},                          // invalid in itself, though short
      {{"\xED\xA0"}, {"\uFFFD\uFFFD", ""}},                          // a surrogate's start
      {{"\xF0\x9F", "\x98", "\x80!"}, {"", "", "\U0001F600!", ""}},
      {{"\xF4\x90"}, {"\uFFFD\uFFFD", ""}},                          // past U+10FFFF
      {{"\x1b[3", "1m\xE5", "\xAD\x97"}, {"\x1b[3", "1m", "\u5b57", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_stream(c.pieces), c.out) << ::testing::PrintToString(c.pieces);
}

TEST(Text, QuotedForm) {
  EXPECT_EQ(t::quoted("target"), "\"target\"");
  EXPECT_EQ(t::quoted("a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\"");
  EXPECT_EQ(t::quoted(std::string("\0", 1)), "\"\\0\"");
  EXPECT_EQ(t::quoted("\x1b[1m"), "\"\\u{1b}[1m\"");
  EXPECT_EQ(t::quoted("it's \u00e9"), "\"it's \u00e9\"");
  EXPECT_EQ(t::quoted("e\u0301"), "\"e\\u{301}\"");
}

TEST(Text, UnicodeLower) {
  EXPECT_EQ(t::unicode_lower("ABC Straße"), "abc straße");
  EXPECT_EQ(t::unicode_lower("\u0130stanbul"), "i\u0307stanbul");
  EXPECT_EQ(t::unicode_lower("\u039f\u0394\u039f\u03a3 \u03a3\u0391 \u03a3"), "\u03bf\u03b4\u03bf\u03c2 \u03c3\u03b1 \u03c3");
  EXPECT_EQ(t::unicode_lower("\u039f\u0394\u039f\u03a3."), "\u03bf\u03b4\u03bf\u03c2.");
}

TEST(Text, CharacterCounting) {
  EXPECT_EQ(t::char_count("r\u00e9sum\u00e9"), 6u);
  EXPECT_EQ(t::take_chars("r\u00e9sum\u00e9", 2), "r\u00e9");
  EXPECT_EQ(t::take_chars("ab", 5), "ab");
}
