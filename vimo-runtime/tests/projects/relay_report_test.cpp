// The advisor report text: control stripping, line and character clipping, the fixed lines.
#include <gtest/gtest.h>

#include <string>

#include "relay_report.hpp"

namespace vimo::runtime::daemon {
namespace {

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (i > from) out += '\n';
    out += "line " + std::to_string(i);
  }
  return out;
}

TEST(RelayStrip, RemovesSequencesAndControlsButKeepsText) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain\ttext\n", "plain\ttext\n"},
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"\x1b[?2004h\x1b[201~after", "after"},              // bracketed paste end marker
      {"\x1b]0;title\x07shown", "shown"},                   // OSC ended by BEL
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},  // OSC ended by ST
      {"\x1bPq#0;2;0\x1b\\after dcs", "after dcs"},
      {"\x1b(Bx\x1b" "7y\x1b" "8", "xy"},                    // two-byte and charset escapes
      {"a\x03\x04\x1a\x15\x7f" "b", "ab"},                    // ^C ^D ^Z ^U DEL
      {"one\r\ntwo\r", "one\r\ntwo\r"},                     // CR stays for the line-ending step
      {"c1\xc2\x9b" "31mx\xc2\x85y", "c1xy"},                 // 8-bit CSI, NEL
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"\x1b[31\xc3\xa9", "\xc3\xa9"},                        // a broken sequence keeps the text after it
      {"cut\x1b", "cut"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_terminal_controls(c.input), c.expected) << c.input;
}

TEST(RelayClip, NormalisesLineEndingsAndDropsBlankEdges) {
  EXPECT_EQ(clip_relay_output("one\r\ntwo\r"), "one\ntwo");
  EXPECT_EQ(clip_relay_output("\n  \n\t\nkeep\n\n  middle  \n \n"), "keep\n\n  middle  ");
  EXPECT_EQ(clip_relay_output("a\rb"), "a\nb");
  for (const std::string blank : {"", "   ", "\n \n\r\n", "\xc2\xa0\n"})
    EXPECT_EQ(clip_relay_output(blank), "(no visible output)") << blank;
}

TEST(RelayClip, KeepsTheLastEightyLines) {
  EXPECT_EQ(clip_relay_output(numbered_lines(1, 80)), numbered_lines(1, 80));
  EXPECT_EQ(clip_relay_output(numbered_lines(1, 100)), "[clipped earlier lines]\n" + numbered_lines(21, 100));
}

TEST(RelayClip, KeepsTheLastCharactersCountedAsScalars) {
  const std::string long_line = std::string(2200, 'a') + std::string(2800, 'b');
  EXPECT_EQ(clip_relay_output(long_line), "[clipped earlier output]\n" + std::string(2800, 'b'));
  // Two-byte characters count once each.
  std::string accents;
  for (int i = 0; i < 2800; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(clip_relay_output(accents), accents);
  EXPECT_EQ(clip_relay_output("x" + accents), "[clipped earlier output]\n" + accents);
}

TEST(RelayClip, CharacterLimitCutsIntoTheLinesMarker) {
  // 100 lines of 40 characters: after the line clip 80 * 41 - 1 characters follow the marker.
  std::string input;
  for (int i = 0; i < 100; ++i) input += std::string(40, char('a' + i % 26)) + "\n";
  const std::string clipped = clip_relay_output(input);
  ASSERT_TRUE(clipped.starts_with("[clipped earlier output]\n"));
  const std::string kept = clipped.substr(std::string("[clipped earlier output]\n").size());
  EXPECT_EQ(kept.size(), 2800u);
  EXPECT_EQ(kept.find("[clipped earlier lines]"), std::string::npos);
  EXPECT_TRUE(kept.ends_with(std::string(40, char('a' + 99 % 26))));
}

TEST(RelayReport, HasTheFixedLinesAroundTheOutput) {
  EXPECT_EQ(relay_report("exec-1", "idle", "\x1b[32mone\x1b[0m\r\ntwo\r\n"),
            "[advisor-relay]\nexecutioner: exec-1\nstatus: idle\noutput:\none\ntwo");
  EXPECT_EQ(relay_report("e", "completed", ""), "[advisor-relay]\nexecutioner: e\nstatus: completed\noutput:\n(no visible output)");
  // Output that is nothing but control sequences is no visible output either.
  EXPECT_EQ(relay_report("e", "idle", "\x1b[2J\x1b[H\x07"), "[advisor-relay]\nexecutioner: e\nstatus: idle\noutput:\n(no visible output)");
}

}  // namespace
}  // namespace vimo::runtime::daemon
