#include <gtest/gtest.h>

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
