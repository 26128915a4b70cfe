// The escape filter of vimo-read, one table of byte sequences and what is printed of them.
#include <gtest/gtest.h>

#include "vimo/core/escape_stream.hpp"

namespace {

using vimo::core::escapes::Policy;
using vimo::core::escapes::Stream;

// The text goes through in one call, so nothing can follow to complete a sequence left open at its
// end; "a\x1b[12;3" therefore comes out as "a".
std::string filtered(std::string_view text) { return vimo::core::escapes::strip(Policy::Read, text); }

// The inputs are built from C literals, so they stop at the first NUL. Some literals are split in
// two because a hex escape takes every hex digit after it: "\x07c" would be read as one escape,
// while "\x07" "c" is BEL and then the letter.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(EscapeFilter, DropsSequencesAndKeepsText) {
  // In "an ESC ends a title" the second ESC drops the title "a" and opens "[1m", which is dropped
  // too; "b" is printed, the BEL is now a lone control byte and goes, and "c" is printed, giving
  // "bc".
  const Case cases[] = {
      {"colour", "\x1b[31mred\x1b[0m", "red"},
      {"private mode", "a\x1b[?25lb", "ab"},
      {"character set", "\x1b(Bplain\x1b)0", "plain"},
      {"character set goes alone", "\x1b(0lqk", "lqk"},
      {"title ended by BEL", "\x1b]0;title\x07prompt$ ", "prompt$ "},
      {"title ended by ST keeps what follows", "\x1b]0;title\x1b\\after", "after"},
      {"hyperlink", "see \x1b]8;;http://x/y\x1b\\link\x1b]8;;\x1b\\ here", "see link here"},
      {"an ESC ends a title", "\x1b]0;a\x1b[1mb\x07" "c", "bc"},
      {"unterminated title", "a\x1b]0;title", "a"},
      {"unterminated control sequence", "a\x1b[12;3", "a"},
      {"two-byte sequences go whole", "\x1b" "7\x1b=\x1bM", ""},
      {"ESC ESC starts a new sequence", "\x1b\x1b[K", ""},
      {"final ESC", "abc\x1b", "abc"},
      {"lone bracket text", "[0m", "[0m"},
      {"UTF-8 between colours", "h\xc3\xa9llo \x1b[1m\xe4\xb8\x96\xe7\x95\x8c\x1b[0m", "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c"},
      {"invalid UTF-8 repaired", "a\xff" "b\xe4\xb8", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"only tabs and line feeds stay", "a\tb\r\n\x07\x01\x7f\xc2\x9d", "a\tb\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filtered(c.in), c.out) << c.name;
  }
}

// One Stream keeps its place between feed calls, and feed appends to out. For "A\x1b[3" and
// "1mRED" the first call prints "A" and holds the open sequence, and the second ends it at "m" and
// prints "RED". Filtering each chunk alone would let "1m" through as text.
TEST(EscapeFilter, SequencesCutBetweenChunksAreRemovedWhole) {
  const struct {
    std::vector<std::string> chunks;
    std::string out;
  } cases[] = {
      {{"abc\x1b", "[0m"}, "abc"},
      {{"A\x1b[3", "1mRED"}, "ARED"},
      {{"\x1b]0;ti", "tle\x1b", "\\prompt> "}, "prompt> "},
      {{"\x1b(", "0lqk"}, "lqk"},
  };
  for (const auto& c : cases) {
    // Each case needs a new Stream, or a sequence left open by one case would swallow the start of
    // the next.
    Stream stream(Policy::Read);
    std::string out;
    for (const std::string& chunk : c.chunks) stream.feed(chunk, out);
    EXPECT_EQ(out, c.out) << c.chunks[0];
  }
}

}  // namespace
