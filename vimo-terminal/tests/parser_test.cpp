/*
 * Turns each callback the parser makes into a line of text and compares the resulting list with
 * the one expected for a given byte string. Recorder collects those lines in call order, so a test
 * checks the order of actions as well as their content. Most tests go through parse, which gives
 * the whole input to a new parser in one call; the last one feeds single bytes to a parser that
 * lives on between calls and expects the same list.
 */
#include "vimo/core/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vimo/text.hpp"

using namespace vimo::core::parser;

namespace {

// Writes every action as a short text, so sequences compare as strings.
class Recorder : public Performer {
 public:
  std::vector<std::string> log;

  void print(char32_t c) override {
    std::string s = "print ";
    vimo::text::append_utf8(s, c);
    log.push_back(s);
  }
  void execute(uint8_t b) override { log.push_back("exec " + std::to_string(b)); }
  void csi_dispatch(const Params& params, std::string_view inter, bool ignored, char final_byte) override {
    std::string s = "csi " + std::string(inter) + "[";
    for (size_t g = 0; g < params.group_count(); ++g) {
      // Semicolons separate groups and colons the values inside one, so 38:2:10:20:30;1 reads back
      // as two groups, of five values and one. An omitted value shows as 0, while a sequence with
      // no parameters gives empty brackets.
      if (g) s += ";";
      auto values = params.group(g);
      for (size_t i = 0; i < values.size(); ++i) s += (i ? ":" : "") + std::to_string(values[i]);
    }
    s += "]";
    s += final_byte;
    // The flag marks sequences that were still dispatched after losing a part. A sequence the
    // parser swallows whole leaves no entry at all.
    if (ignored) s += " ignored";
    log.push_back(s);
  }
  void esc_dispatch(std::string_view inter, bool, uint8_t final_byte) override {
    log.push_back("esc " + std::string(inter) + char(final_byte));
  }
  // The angle brackets show where each item ends, which matters because the last item can itself
  // contain semicolons. The bel suffix tells a BEL ending from ESC backslash, which appears as a
  // separate esc entry.
  void osc_dispatch(const OscParams& params, bool bell) override {
    std::string s = "osc";
    for (size_t i = 0; i < params.count; ++i) s += " <" + std::string(params.items[i]) + ">";
    if (bell) s += " bel";
    log.push_back(s);
  }
  void hook(const Params& params, std::string_view, bool, char final_byte) override {
    log.push_back("hook " + std::to_string(params.first(0)) + final_byte);
  }
  // Bytes arrive one per call and are joined to the previous entry if that is a put too, so "ab"
  // logs as "put ab". Any other action in between starts a new entry.
  void put(uint8_t b) override {
    if (log.empty() || log.back().rfind("put ", 0) != 0) log.push_back("put ");
    log.back() += char(b);
  }
  void unhook() override { log.push_back("unhook"); }
};

std::vector<std::string> parse(std::string_view input) {
  Parser parser;
  Recorder r;
  parser.advance(r, input);
  return r.log;
}

using Log = std::vector<std::string>;

// Literals are split where a hex digit follows a hex escape, as in "\x18" "A": the escape would
// otherwise take in the digit too.
TEST(Parser, Sequences) {
  struct Case {
    std::string input;
    Log expected;
  } cases[] = {
      {"\x1b[5;10H", {"csi [5;10]H"}},
      {"\x1b[m", {"csi []m"}},
      {"\x1b[;5H", {"csi [0;5]H"}},
      {"\x1b[38:2:10:20:30;1m", {"csi [38:2:10:20:30;1]m"}},
      {"\x1b[99999999999m", {"csi [65535]m"}},
      {"\x1b[?1;25h", {"csi ?[1;25]h"}},
      {"\x1b[>4;1m", {"csi >[4;1]m"}},
      {"\x1b[?$!p", {"csi ?$[]p ignored"}},                        // third intermediate dropped
      {"\x1b[1?hX", {"print X"}},                                  // marker after a parameter: ignored, final swallowed
      {"\x1b[1\nA", {"exec 10", "csi [1]A"}},                      // C0 runs inside CSI
      {"\x1b[1\x18" "A", {"exec 24", "print A"}},                  // CAN aborts
      {"\x1b" "7\x1b#8", {"esc 7", "esc #8"}},
      {"\x1b]0;build\x07", {"osc <0> <build> bel"}},
      {"\x1b]2;a;b\x1b\\", {"osc <2> <a> <b>", "esc \\"}},
      {"\x1b]0\x07", {"osc <0> bel"}},
      {"\x1b]0;x\ny\x07", {"osc <0> <xy> bel"}},                   // C0 inside OSC is dropped
      {"\x1bP1qab\x1b\\", {"hook 1q", "put ab", "unhook", "esc \\"}},
      {"\x1b_Gsecret\x1b\\ok", {"esc \\", "print o", "print k"}},  // APC swallowed
      {"\x1bXsos\x1b\\", {"esc \\"}},
      {"\xc3\xa9\xe4\xb8\x80\xf0\x9f\x98\x80", {"print \u00e9", "print \u4e00", "print \U0001F600"}},
      {"\xff" "a", {"print \uFFFD", "print a"}},
      {"\xe4\xb8" "a", {"print \uFFFD", "print a"}},               // truncated sequence: one U+FFFD
      {"\xe0\x80" "a", {"print \uFFFD", "print a"}},               // maximal subparts; 0x80 is a raw C1
      {"\xed\xa0\xbf", {"print \uFFFD", "print \uFFFD", "print \uFFFD"}},  // no surrogates
      {"a\x7f" "b", {"print a", "print b"}},                          // DEL is no character
      {"a\x85\x9b" "1m", {"print a", "print 1", "print m"}},         // raw C1: dropped, not acted on
      {"a\xc2\x9b" "1m\xc2\x80\xc2\x9f", {"print a", "print 1", "print m"}},  // encoded C1 too
      {"\xc2\xa0", {"print \u00a0"}},                                // the first character after C1
      {"\xe4\x1b[A", {"print \uFFFD", "csi []A"}},                 // ESC inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.input), c.expected) << vimo::text::quoted(c.input);
}

// The loop sends 40 values and a trailing semicolon. The first 32 still reach the performer, with
// the flag set.
TEST(Parser, ThirtyTwoValuesAtMost) {
  std::string seq = "\x1b[";
  for (int i = 1; i <= 40; ++i) seq += std::to_string(i) + ";";
  seq += "m";
  Log log = parse(seq);
  ASSERT_EQ(log.size(), 1u);
  std::string expected = "csi [";
  for (int i = 1; i <= 32; ++i) expected += (i > 1 ? ";" : "") + std::to_string(i);
  EXPECT_EQ(log[0], expected + "]m ignored");
}

TEST(Parser, OscLimits) {
  std::string long_title(2000, 't');
  Log log = parse("\x1b]2;" + long_title + "\x07");
  ASSERT_EQ(log.size(), 1u);
  // The limit counts the separator: "2" and ";" take two bytes, leaving 1022 for the title.
  EXPECT_EQ(log[0], "osc <2> <" + std::string(1022, 't') + "> bel");  // 1024 bytes in all

  // Twenty fields go in and sixteen items come out: 0 to 14 stand alone, and the sixteenth keeps
  // the rest unsplit.
  std::string many = "\x1b]0";
  for (int i = 1; i < 20; ++i) many += ";" + std::to_string(i);
  log = parse(many + "\x07");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "osc <0> <1> <2> <3> <4> <5> <6> <7> <8> <9> <10> <11> <12> <13> <14> <15;16;17;18;19> bel");
}

TEST(Parser, StateSurvivesEveryChunkBoundary) {
  // The cuts fall inside escape sequences, UTF-8 characters and an OSC string beyond the length
  // limit, and the input ends in the middle of a character.
  std::string input =
      "ab\x1b[1;31mc\xe4\xb8\x80\x1b]2;t\xc3\xa9tle\x1b\\\x1bP1qxy\x1b\\\x1b[?1049h\xf0\x9f\x98\x80"
      "\x1b[38:2:1:2:3m\x1b]0;" + std::string(1500, 'z') + "\x07\xe4\xb8";
  Log whole = parse(input);
  Parser parser;
  Recorder r;
  for (char c : input) parser.advance(r, std::string_view(&c, 1));
  EXPECT_EQ(r.log, whole);
}

}  // namespace
