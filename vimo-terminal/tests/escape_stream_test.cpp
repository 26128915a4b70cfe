// The escape stream: each reader's output of one text, byte for byte, and the same output
// whatever the chunks the text arrives in.
#include "vimo/core/escape_stream.hpp"

#include <gtest/gtest.h>

namespace vimo::core::escapes {
namespace {

// One input with the output expected under each policy. The initialisers are plain literals turned
// into std::string, so a NUL byte in one would silently cut it short there; no case can carry one
// as written.
struct Case {
  // Printed with every mismatch, where the control bytes of the input would be hard to tell apart.
  const char* name;
  std::string in;
  // Sequences go, a carriage return inside a line becomes a line break and malformed UTF-8 becomes
  // U+FFFD: "50%\r\x1b[K60%" reads "50%\n60%". An encoded C1 introducer is dropped alone, so the
  // parameters after it stay as text: "a\xc2\x9b" "31mb" gives "a31mb".
  std::string read;     // text read from a session: vimo-read, the MCP read, session.read
  // Here an encoded C1 byte does open or end a sequence, so "a\xc2\x9b" "31mb" gives "ab". Tab,
  // carriage return and line feed outside a sequence pass unchanged, other C0 controls go, and
  // malformed UTF-8 passes byte for byte.
  std::string relay;    // the advisor relay's report
  // Controls outside a sequence are kept, and a line feed or CAN inside a CSI ends it and stays:
  // "a\x1b[1\x0amb" gives "a\x0amb", where the other two policies take the "m" as the sequence's
  // final byte.
  std::string console;  // the console's text panes
};

// The three outputs follow the input in the order read, relay, console. A literal is split after a
// hex escape when the next character is itself a hex digit, since the escape would otherwise
// swallow it: "\x07" "c" is BEL and a letter, "\x07c" a single byte. The policies part most over
// an ESC inside a string: in "\x1b]0;a\x1b[1mb\x07" "c" read and relay end the title at the ESC,
// skip the colour, print "b", drop the BEL and print "c"; the console runs on to the BEL and
// prints only "c".
const Case kCases[] = {
    {"plain", "hello world",
     "hello world",
     "hello world",
     "hello world"},
    {"empty", "",
     "",
     "",
     ""},
    {"colour", "\x1b[31mred\x1b[0m",
     "red",
     "red",
     "red"},
    {"params and letters", "a\x1b[1;32;40mb\x1b[Kc",
     "abc",
     "abc",
     "abc"},
    {"private mode", "a\x1b[?25lb\x1b[?1049hc",
     "abc",
     "abc",
     "abc"},
    {"private mode other final", "a\x1b[?25Xb",
     "ab",
     "ab",
     "ab"},
    {"csi intermediate", "a\x1b[1 qb",
     "ab",
     "ab",
     "ab"},
    {"csi dollar", "a\x1b[1;2$pb",
     "ab",
     "ab",
     "ab"},
    {"csi colon", "a\x1b[38:2:1:2:3mb",
     "ab",
     "ab",
     "ab"},
    {"csi non-letter final", "a\x1b[2@b\x1b[5~c",
     "abc",
     "abc",
     "abc"},
    {"csi with gt", "a\x1b[>0cb",
     "ab",
     "ab",
     "ab"},
    {"csi with lf", "a\x1b[1\x0amb",
     "a\x0a" "b",
     "ab",
     "a\x0amb"},
    {"csi with can", "a\x1b[1\x18mb",
     "amb",
     "ab",
     "a\x18mb"},
    {"csi with esc", "a\x1b[1\x1b[2mb",
     "ab",
     "ab",
     "ab"},
    {"csi with utf8", "a\x1b[1\xc3\xa9mb",
     "ab",
     "a\xc3\xa9mb",
     "a\xc3\xa9mb"},
    {"unfinished csi", "a\x1b[12;3",
     "a",
     "a",
     "a"},
    {"osc bel", "\x1b]0;title\x07prompt$ ",
     "prompt$ ",
     "prompt$ ",
     "prompt$ "},
    {"osc st", "\x1b]0;title\x1b\\after",
     "after",
     "after",
     "after"},
    {"hyperlink", "see \x1b]8;;http://x/y\x1b\\link\x1b]8;;\x1b\\ here",
     "see link here",
     "see link here",
     "see link here"},
    {"osc with esc csi", "\x1b]0;a\x1b[1mb\x07" "c",
     "bc",
     "bc",
     "c"},
    {"osc with lf", "a\x1b]0;t\x0ax\x07y",
     "ay",
     "ay",
     "ay"},
    {"osc with can", "a\x1b]0;t\x18x\x07y",
     "axy",
     "ay",
     "ay"},
    {"osc with utf8", "a\x1b]0;\xc3\xa9t\x07y",
     "ay",
     "ay",
     "ay"},
    {"osc c1 st", "a\x1b]0;t\xc2\x9cy\x07z",
     "az",
     "ayz",
     "ay\x07z"},
    {"unfinished osc", "a\x1b]0;title",
     "a",
     "a",
     "a"},
    {"dcs", "a\x1bP1$r0m\x1b\\b",
     "ab",
     "ab",
     "ab"},
    {"dcs bel", "a\x1bPq#0\x07" "b\x1b\\c",
     "ac",
     "ac",
     "ac"},
    {"sos pm apc", "a\x1bXsos\x1b\\b\x1b^pm\x1b\\c\x1b_apc\x1b\\d",
     "abcd",
     "abcd",
     "abcd"},
    {"unfinished dcs", "a\x1bPqdata",
     "a",
     "a",
     "a"},
    {"charset", "\x1b(Bplain\x1b)0",
     "plain",
     "plain",
     "plain"},
    {"charset eats final", "\x1b(0lqk",
     "lqk",
     "lqk",
     "lqk"},
    {"charset other", "a\x1b(Cb\x1b)Ac",
     "abc",
     "abc",
     "abc"},
    {"esc intermediate", "a\x1b#8b\x1b%Gc",
     "abc",
     "abc",
     "abc"},
    {"two byte", "\x1b" "7\x1b=\x1bM\x1b>\x1b<x",
     "x",
     "x",
     "x"},
    {"esc esc", "\x1b\x1b[K",
     "",
     "",
     ""},
    {"esc then control", "a\x1b\x0a[1mb",
     "a\x0a" "b",
     "ab",
     "a\x0a[1mb"},
    {"esc then del", "a\x1b\x7f" "7b",
     "ab",
     "ab",
     "a\x7f" "7b"},
    {"esc then utf8", "\x1b\xc3\xa9t\xc3\xa9",
     "\xc3\xa9",
     "\xc3\xa9t\xc3\xa9",
     "\xc3\xa9t\xc3\xa9"},
    {"final esc", "abc\x1b",
     "abc",
     "abc",
     "abc"},
    {"lone bracket", "[0m",
     "[0m",
     "[0m",
     "[0m"},
    {"c1 csi", "a\xc2\x9b" "31mb",
     "a31mb",
     "ab",
     "ab"},
    {"c1 osc", "a\xc2\x9d" "0;t\x07" "b",
     "a0;tb",
     "ab",
     "ab"},
    {"c1 dcs st", "a\xc2\x90q\xc2\x9c" "b",
     "aqb",
     "ab",
     "ab"},
    {"c1 other", "a\xc2\x85" "b\xc2\x80" "c",
     "abc",
     "abc",
     "a\xc2\x85" "b\xc2\x80" "c"},
    {"raw 8-bit csi", "a\x9b" "31mb",
     "a31mb",
     "a\x9b" "31mb",
     "a\x9b" "31mb"},
    {"controls", "a\x09" "b\x0d\x0a\x07\x08\x01\x7f" "c",
     "a\x09" "b\x0a" "c",
     "a\x09" "b\x0d\x0a" "c",
     "a\x09" "b\x0d\x0a\x07\x08\x01\x7f" "c"},
    {"utf8", "h\xc3\xa9llo \x1b[1m\xe4\xb8\x96\xe7\x95\x8c\x1b[0m \xf0\x9f\x98\x80",
     "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80",
     "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80",
     "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80"},
    {"invalid utf8", "a\xff" "b\xe4\xb8",
     "a\xef\xbf\xbd" "b\xef\xbf\xbd",
     "a\xff" "b\xe4\xb8",
     "a\xff" "b\xe4\xb8"},
    {"can and sub", "a\x18" "b\x1a" "c",
     "abc",
     "abc",
     "a\x18" "b\x1a" "c"},
    {"clear screen title", "\x1b[2J\x1b[31mtitle\x1b[0m",
     "title",
     "title",
     "title"},
    {"osc cut by lf with csi inside", "a\x1b]0;t\x1b[1mx\x0ay\x07z",
     "ax\x0ayz",
     "ax\x0ayz",
     "az"},
    {"osc esc esc st", "a\x1b]0;t\x1b\x1b\\b",
     "ab",
     "ab",
     "ab"},
    {"osc esc other", "a\x1b]0;t\x1bxu\x07v",
     "auv",
     "auv",
     "av"},
    {"csi with del", "a\x1b[1\x7fmb",
     "ab",
     "ab",
     "a\x7fmb"},
    {"csi with c1", "a\x1b[1\xc2\x9b" "2mb",
     "ab",
     "ab",
     "ab"},
    {"long intermediates", "a\x1b(((Bb\x1b[1 !\"qc",
     "abc",
     "abc",
     "abc"},
    {"utf8 cut by a sequence", "\xe4\x1b[1m\xb8\x96x",
     "\xef\xbf\xbd\xef\xbf\xbdx",
     "\xe4\xb8\x96x",
     "\xe4\xb8\x96x"},
    {"malformed run", "a\xe4\xb8" "b\xf0\x9f\x98" "c\xed\xa0\x80" "d",
     "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd" "d",
     "a\xe4\xb8" "b\xf0\x9f\x98" "c\xed\xa0\x80" "d",
     "a\xe4\xb8" "b\xf0\x9f\x98" "c\xed\xa0\x80" "d"},
    {"dcs with esc inside", "a\x1bPq\x1b[1mb\x1b\\c",
     "abc",
     "abc",
     "ac"},
    {"apc with c1 st", "a\x1b_x\xc2\x9c" "b",
     "a",
     "ab",
     "ab"},
    {"esc hash in osc", "\x1b]2;\xe2\x9c\x93 done\x1b\\\x1b#8ok",
     "ok",
     "ok",
     "ok"},
    {"every kind of sequence and control",
     "A\x1b" "7B\x1b" "8C\x1bPq#0\x1b\\D\x1b[>4;1mE\x1b[1 qF\x1b[38:5:196mG\x01\x7f\xc2\x9bH",
     "ABCDEFGH",
     "ABCDEFG",
     "ABCDEFG\x01\x7f"},
    {"text over text", "safe\rrm -rf",
     "safe\nrm -rf",
     "safe\rrm -rf",
     "safe\rrm -rf"},
    {"line ends", "a\r\nb\r\r\nc\r\x1b[0m\nd\r",
     "a\nb\nc\nd",
     "a\r\nb\r\r\nc\r\nd\r",
     "a\r\nb\r\r\nc\r\nd\r"},
    {"carriage return at a line's start", "\ra\r\n\rb\r\n\r\r\x1b[0m\rc",
     "a\nb\nc",
     "\ra\r\n\rb\r\n\r\r\rc",
     "\ra\r\n\rb\r\n\r\r\rc"},
    {"interactive shell before a command's output", "$ ls\r\n\x1b[?2004l\rfile\r\n",
     "$ ls\nfile\n",
     "$ ls\r\n\rfile\r\n",
     "$ ls\r\n\rfile\r\n"},
    {"progress", "50%\r\x1b[K60%\r\x07\tdone",
     "50%\n60%\n\tdone",
     "50%\r60%\r\tdone",
     "50%\r60%\r\x07\tdone"},
};

// Pairs each policy with a pointer to its column in Case, so the tests below run one loop for them
// all. A new policy needs a column there and a row here, or it goes untested.
const std::pair<Policy, std::string Case::*> kPolicies[] = {
    {Policy::Read, &Case::read},
    {Policy::Relay, &Case::relay},
    {Policy::Console, &Case::console},
};

// The reference for the chunk test that follows: strip gets the whole text in one call and must
// give the same columns.
TEST(EscapeStream, EachPolicyKeepsItsBytes) {
  for (const Case& c : kCases) {
    for (const auto& [policy, expected] : kPolicies) {
      EXPECT_EQ(strip(policy, c.in), c.*expected) << c.name << " / policy " << int(policy);
    }
  }
}

// Cut anywhere, once or into single bytes, a text gives what it gives whole.
TEST(EscapeStream, ChunkBoundariesChangeNothing) {
  for (const Case& c : kCases) {
    for (const auto& [policy, expected] : kPolicies) {
      // Both ends are included, so the first or the second chunk is empty at the extremes and an
      // empty feed must change nothing.
      for (size_t cut = 0; cut <= c.in.size(); ++cut) {
        // A stream carries its state from feed to feed, so each cut needs a new one.
        Stream stream(policy);
        std::string out;
        stream.feed(std::string_view(c.in).substr(0, cut), out);
        stream.feed(std::string_view(c.in).substr(cut), out);
        // Settles what is still held back when the text ends. In "invalid utf8" the last two bytes
        // begin a three-byte character; under Read their U+FFFD can only come from here, because
        // feed waits for the third byte.
        stream.finish(out);
        EXPECT_EQ(out, c.*expected) << c.name << " / policy " << int(policy) << " / cut at " << cut;
      }
      Stream stream(policy);
      std::string out;
      // Cuts every sequence and character at all its places at once, so state must last over many
      // feeds. The view covers only the loop's own copy of the byte, so a stream has to copy
      // whatever it holds back.
      for (char b : c.in) stream.feed(std::string_view(&b, 1), out);
      stream.finish(out);
      EXPECT_EQ(out, c.*expected) << c.name << " / policy " << int(policy) << " / byte by byte";
    }
  }
}

// Texts whose sequences and lines are cut by chunks in every way.
const std::string kWindowTexts[] = {
    "AAA\x1b[3" "1mHELLO\x1b]0;secret-tit" "le-part\aWORLD\x1bP1$r" "dcs-body\x1b\\END",
    "\x1b[01;32mok\x1b[0m \x1b[31mfail\x1b[0m\r\n\x1b[1mbold\x1b[0m",
    "$ ls\r\n\x1b[?2004l\rfile\r\n\x1b[?2004h$ ",
    "50%\r\x1b[K60%\r\x1b]0;t\x18x\r\ry\n\x1b_apc\x1b\\z\xc3\xa9",
    "\x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\\r\n\rnext",
};

// Every window of chunks reads as the whole text reads. A window's text is what a stream fed
// from the text's start writes for the window's chunks; a reader that has only the window
// and the chunks before it feeds a resumed stream from ever earlier chunks until it is
// settled (or fed from the first), as the daemon's transcript read does. Each text is cut
// at every pair of places (three chunks, some empty) and into single bytes.
TEST(EscapeStream, EveryWindowReadsAsTheWholeText) {
  // Counts the windows whose look back stopped before the first chunk. Without it the test would
  // also pass if no stream ever settled and each window were read from the text's start.
  size_t settled_early = 0;
  for (const std::string& text : kWindowTexts) {
    std::vector<std::vector<std::string_view>> splits;
    const std::string_view t(text);
    // With i and j running up to the size, a text of n bytes gives (n+1)(n+2)/2 splits: for n = 2
    // the pairs 00, 01, 02, 11, 12, 22. A substr starting at the size is valid and gives an empty
    // chunk.
    for (size_t i = 0; i <= t.size(); ++i)
      for (size_t j = i; j <= t.size(); ++j) splits.push_back({t.substr(0, i), t.substr(i, j - i), t.substr(j)});
    // One more split, filled by the next loop with single bytes; its windows can look back over
    // many chunks, where the splits above allow two at most.
    splits.emplace_back();
    for (size_t i = 0; i < t.size(); ++i) splits.back().push_back(t.substr(i, 1));

    for (const auto& chunks : splits) {
      for (size_t window = 0; window < chunks.size(); ++window) {
        // Knows all that came before the window, so a sequence cut at the window's edge is still
        // recognised: with "AAA\x1b[3" before it, a window of "1mHELLO" is expected to give
        // "HELLO". Neither this stream nor the resumed one is finished, so bytes still waiting at
        // the end are missing from both sides.
        Stream whole(Policy::Read);
        std::string before_window, expected;
        for (size_t c = 0; c < window; ++c) whole.feed(chunks[c], before_window);
        for (size_t c = window; c < chunks.size(); ++c) whole.feed(chunks[c], expected);

        // The first try feeds nothing before the window; each later one starts a chunk earlier.
        size_t from = window;
        Stream stream = Stream::resumed(Policy::Read);
        while (true) {
          // Each try starts over, since chunks can't be put in front of what a stream has already
          // read.
          stream = Stream::resumed(Policy::Read);
          std::string discarded;
          for (size_t c = from; c < window; ++c) stream.feed(chunks[c], discarded);
          // Reaching the first chunk is enough even if the stream isn't settled, so a resumed
          // stream fed from the text's start must read as an ordinary one does. Leaving here also
          // keeps the unsigned index from going below zero.
          if (stream.settled() || from == 0) break;
          --from;
        }
        if (from > 0) ++settled_early;
        std::string read;
        // The same stream goes on into the window, carrying what the earlier chunks taught it;
        // only their output was thrown away.
        for (size_t c = window; c < chunks.size(); ++c) stream.feed(chunks[c], read);
        // Ends the test at the first mismatch, as one fault could otherwise repeat over thousands
        // of windows.
        ASSERT_EQ(read, expected) << testing::PrintToString(chunks) << " window from chunk " << window
                                  << " read from chunk " << from;
      }
    }
  }
  // The look back ends before the text's start: the streams settle.
  EXPECT_GT(settled_early, 1000u);
}

// What a chunk can already show is written at once; only a cut sequence or character waits.
TEST(EscapeStream, WaitsOnlyForWhatIsCut) {
  // No finish is called in this test, so each check sees only what feed wrote by itself. The
  // output is appended to, so every expected text contains the ones before it.
  Stream stream(Policy::Read);
  std::string out;
  stream.feed("A\x1b[3", out);
  EXPECT_EQ(out, "A");
  // The first two characters complete the held "\x1b[3" and vanish with it; had the start been
  // forgotten, "1m" would show as text.
  stream.feed("1mRED", out);
  EXPECT_EQ(out, "ARED");
  // The last two bytes begin a three-byte character and are held, while the prompt before them
  // appears at once.
  stream.feed("prompt> \xe4\xb8", out);
  EXPECT_EQ(out, "AREDprompt> ");
  stream.feed("\x96", out);
  EXPECT_EQ(out, "AREDprompt> \xe4\xb8\x96");
  // A carriage return waits to learn whether it ends the line or breaks it.
  stream.feed("\r", out);
  EXPECT_EQ(out, "AREDprompt> \xe4\xb8\x96");
  // The held carriage return and this line feed make one line break. Before other text it would
  // have become a break itself, as in the "progress" case.
  stream.feed("\n$ ", out);
  EXPECT_EQ(out, "AREDprompt> \xe4\xb8\x96\n$ ");
}

}  // namespace
}  // namespace vimo::core::escapes
