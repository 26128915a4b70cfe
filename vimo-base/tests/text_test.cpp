#include <gtest/gtest.h>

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
