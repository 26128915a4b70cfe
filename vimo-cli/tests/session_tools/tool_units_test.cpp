// The small rules of the tools' own: message joining and the blank check of vimo-send, the
// request limit of vimo-read, what vimo-list prints in toon, vimo-events' follow lines.
#include <gtest/gtest.h>

#include "session_tools/events.hpp"
#include "session_tools/list.hpp"
#include "session_tools/read.hpp"
#include "session_tools/send.hpp"

namespace {

using namespace vimo::cli::session_tools;
namespace json = vimo::json;
using vimo::cli::output::OutputMode;

// The separator goes between words whatever they hold: spaces inside or around a word survive, and
// two empty words still give one space, so that message is blank without being empty.
TEST(SendMessage, JoinsWordsWithOneSpace) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"hello", "world"}, "hello world"},
      {{"a  b", "c"}, "a  b c"},
      {{" lead", "trail "}, " lead trail "},
      {{"", ""}, " "},
      {{"-"}, "-"},
  };
  for (const auto& [words, joined] : cases) EXPECT_EQ(join_message(words), joined);
}

TEST(SendMessage, BlankMeansUnicodeWhiteSpaceOnly) {
  // Empty text counts as blank. The pairs such as U+2000 with U+200A are the two ends of a range
  // of spaces. U+200B and U+180E show no ink either, but lack the Unicode White_Space property, so
  // they count as content.
  const std::pair<std::string, bool> cases[] = {
      {"", true},         {" \t\n\r\v\f", true}, {"\u0085", true},     {"\u00a0", true},
      {"\u1680", true},   {"\u2000\u200a", true}, {"\u2028\u2029", true}, {"\u202f\u205f\u3000", true},
      {"x", false},       {" x ", false},        {"\u200b", false},    {"\u180e", false},
  };
  for (const auto& [text, blank] : cases) EXPECT_EQ(is_blank(text), blank) << text;
}

TEST(ReadLimit, DefaultAndCap) {
  // With no tail given the limit is 80. An explicit 0 stays 0 and does not fall back to the
  // default, and values above 500 are cut to 500.
  const std::pair<std::optional<uint64_t>, uint64_t> cases[] = {
      {std::nullopt, 80}, {0, 0}, {5, 5}, {500, 500}, {501, 500}, {1000, 500}, {UINT64_MAX, 500},
  };
  for (const auto& [tail, limit] : cases) EXPECT_EQ(read_limit(tail), limit);
}

TEST(ListToon, PrintsTheSessionsMemberWhateverItIs) {
  // A sessions member is printed as it stands, even null or an object. A listing without one, or
  // one that is not an object, prints as an empty array.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"sessions":[{"id":"a"}]})", R"([{"id":"a"}])"},
      {R"({"sessions":null})", "null"},
      {R"({"sessions":{"x":1}})", R"({"x":1})"},
      {R"({"other":[]})", "[]"},
      {R"([1,2])", "[]"},
      {R"("text")", "[]"},
  };
  for (const auto& [listing, printed] : cases) {
    EXPECT_EQ(toon_sessions(json::parse(listing)).dump(), printed) << listing;
  }
}

TEST(EventLine, FollowLinesPerMode) {
  const json::Value event = json::parse(
      R"({"id":7,"kind":"session.sent","subject_id":"s-1","message":"two\tparts\nlines","payload":{"b":1}})");
  // Tabs separate the four fields and a newline ends the record, so both are escaped inside the
  // message; otherwise this event would read as extra fields and a second line.
  EXPECT_EQ(event_line(event, OutputMode::Toon), "7\tsession.sent\ts-1\ttwo\\u0009parts\\u000alines\n");
  EXPECT_EQ(event_line(event, OutputMode::Json), json::compact(event) + "\n");
  EXPECT_EQ(event_line(event, OutputMode::Human), json::pretty(event) + "\n");
  EXPECT_EQ(event_line(json::parse(R"({"id":1.5,"kind":"k","subject_id":null})"), OutputMode::Toon), "0\tk\t\t\n");
  // This id is 2^63, one more than a signed 64-bit integer holds, and prints as 0, as the fraction
  // 1.5 does above.
  EXPECT_EQ(event_line(json::parse(R"({"id":9223372036854775808})"), OutputMode::Toon), "0\t\t\t\n");
  EXPECT_EQ(event_line(json::parse("3"), OutputMode::Toon), "0\t\t\t\n");
  // A message holding a session's bytes does not drive the reader's terminal.
  EXPECT_EQ(event_line(json::parse(R"({"id":2,"kind":"k\u009b","message":"bad\u001b[31mred\u0007\u007f"})"),
                       OutputMode::Toon),
            "2\tk\\u009b\t\tbad\\u001b[31mred\\u0007\\u007f\n");
}

}  // namespace
