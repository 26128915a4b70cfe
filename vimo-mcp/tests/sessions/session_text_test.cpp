// The session tools' own texts and rules, without files or a daemon: cutting, escape
// removal, tail lines, target resolution, and the runtime replies and payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "tools/session_support.hpp"
#include "vimo/error.hpp"
#include "vimo/uuid.hpp"

namespace vimo::mcp::tools::sessions {
namespace {

using json::Value;

// Limits count bytes, and the three dots are part of them. Each umlaut takes two bytes, so 30 of
// them make 60: a limit of 50 leaves 47 for text, which falls inside a character, and the cut
// moves back to 46. With a limit of 3 nothing is left but the dots, while a text of exactly 3
// bytes stays whole.
TEST(SessionTextTest, TruncateEllipsisCutsOnCharacterBoundaries) {
  std::string umlauts;
  for (int i = 0; i < 30; ++i) umlauts += "\u00fc";
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {std::string(50, 'a'), 50, std::string(50, 'a')},
      {std::string(60, 'a'), 50, std::string(47, 'a') + "..."},
      {umlauts, 50, umlauts.substr(0, 46) + "..."},
      {"0123456789", 8, "01234..."},
      {"abc", 3, "abc"},
      {"abcd", 3, "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_ellipsis(c.in, c.max), c.out) << c.in;
  // The plain prefix follows the same boundary rule but adds no dots: 41 bytes would split the
  // 21st umlaut, so 40 remain.
  EXPECT_EQ(prefix_within_bytes(umlauts, 41), umlauts.substr(0, 40));
  EXPECT_EQ(prefix_within_bytes("short", 40), "short");
}

TEST(SessionTextTest, StripAnsiRemovesTheFiveKindsOfSequence) {
  // An OSC string may end in BEL or in ESC and a backslash, and one without an end swallows the
  // rest of the text, its line feed included. An ESC before a space takes the space and the
  // character after it, which is why "here" loses its h. A CSI sequence cut short and an ESC at
  // the very end vanish. CR LF becomes one line feed, as does a CR alone, and a stray BEL is
  // dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b[?25hcursor\x1b[?1049l", "cursor"},
      {"\x1b(Bset\x1b)0", "set"},
      {"\x1b=keypad\x1b>", "keypad"},
      {"\x1b[2J\x1b[1;1Hhome", "home"},
      {"\x1b]0;no end\nnext", ""},
      {"lone \x1b here\x1b", "lone ere"},
      {"\x1b[12", ""},
      {"a\r\nb\rc\x07", "a\nb\nc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_ansi(in), out) << in;
}

// A final line feed ends the last line: it gives no empty line of its own.
TEST(SessionTextTest, TailLinesKeepTheLastLines) {
  // Only a line feed separates lines, so a CR stays in the text of its line. In "a\n\n" the second
  // line is empty but real: a tail of 1 gives its line feed alone. Zero gives nothing, and a tail
  // beyond the number of lines gives the whole text.
  const std::vector<std::tuple<std::string, uint64_t, std::string>> cases = {
      {"a\nb\nc\n", 1, "c\n"},
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc\n", 3, "a\nb\nc\n"},
      {"a\nb\nc\n", 0, ""},
      {"a\nb\nc\n", 900, "a\nb\nc\n"},
      {"a\nb\nc", 2, "b\nc"},
      {"a\n\n", 1, "\n"},
      {"a\n\n", 2, "a\n\n"},
      {"a\r\nb", 1, "b"},
      {"a\r\nb", 2, "a\r\nb"},
      {"", 5, ""},
      {"\n", 1, "\n"},
  };
  for (const auto& [in, tail, out] : cases) EXPECT_EQ(tail_lines(in, tail), out) << in << " " << tail;
}

// The id must be valid UUID text, because the parsed value is dereferenced at once. Fields not set
// here keep their defaults.
ipc::IpcSessionEntry entry(const std::string& id, const std::string& name, const std::string& grid) {
  ipc::IpcSessionEntry e;
  e.session_id = *uuid::parse_uuid_text(id).value;
  e.name = name;
  e.grid_label = grid;
  return e;
}

// Registry entries resolve as the daemon's sessions do: ids in their hyphenated lower-case form
// (a whole id in any case or form names its entry),
// grid labels read as positions, and the daemon's words when a target names none or several.
TEST(SessionTextTest, ResolveTargetAsTheDaemonDoes) {
  // The last three ids differ only in their final digit, so a short prefix matches all three. One
  // name begins with "1,2", which is also the grid position of another entry, and the label "[01,
  // 3]" has to be read as row 1, column 3. The label "no grid" gives no position.
  const std::vector<ipc::IpcSessionEntry> entries = {
      entry("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "build-a", "[1, 1]"),
      entry("00000000-0000-4000-8000-00000000000b", "Build-b", "[1, 2]"),
      entry("00000000-0000-4000-8000-00000000000c", "1,2 notes", "[01, 3]"),
      entry("00000000-0000-4000-8000-00000000000d", "Größe", "no grid"),
  };
  // Blanks around a target are trimmed, also in the error text, so a blank target is reported as
  // "". Trailing dots are dropped, which lets a shortened id from the list be typed back. A whole
  // name wins over a shared beginning: "build-a" names one entry, while "build" is ambiguous.
  // Titles in the error follow the order of the entries.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "build-a"},
      {" 00000000-0000-4000-8000-00000000000b\n", "Build-b"},
      {"6f1c", "build-a"},
      {"6f1c2...", "build-a"},
      {"[1, 2]", "Build-b"},
      {" 1 : 02 ", "Build-b"},
      {"1,3", "1,2 notes"},
      {"BUILD-B", "Build-b"},
      {"build-a", "build-a"},
      {"größe", "Größe"},
      {"6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB", "build-a"},  // a whole id in any case
      {"build", "multiple sessions match \"build\" (titled \"build-a\", \"Build-b\"); use a longer id"},
      {"0000000", "multiple sessions match \"0000000\" (titled \"Build-b\", \"1,2 notes\", \"Größe\"); use a longer id"},
      {"9,9", "no session matches \"9,9\""},
      {"  ", "no session matches \"\""},
  };
  for (const auto& [target, want] : cases) {
    std::string got;
    // A resolved name and an error message end up in the same string, so one table can hold both
    // outcomes.
    try {
      got = resolve_target(entries, target).name;
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, want) << target;
  }
}

TEST(SessionTextTest, TheTailIsAnIntegerFromZero) {
  // The largest 64-bit value must come through unchanged. A null tail, an absent one and arguments
  // that are not an object all mean that no tail was given, which differs from a tail of 0.
  const std::vector<std::pair<Value, std::optional<uint64_t>>> tails = {
      {Value{{"tail", 2}}, 2},
      {Value{{"tail", 18446744073709551615ull}}, 18446744073709551615ull},
      {Value{{"tail", nullptr}}, std::nullopt},
      {Value::object(), std::nullopt},
      {Value::array({2}), std::nullopt},
  };
  for (const auto& [args, tail] : tails) EXPECT_EQ(tail_argument(args), tail) << args.dump();
}

TEST(SessionTextTest, RuntimePayloads) {
  // The message goes out with its blanks untouched.
  EXPECT_EQ(send_payload("t", " m "), Value({{"target", "t"}, {"message", " m "}, {"enter", true}}));
  // The requested limit is capped at 500, and without a tail it is 80.
  EXPECT_EQ(read_payload("t", 900)["limit"], 500);
  EXPECT_EQ(read_payload("t", 7)["limit"], 7);
  EXPECT_EQ(read_payload("t", std::nullopt)["limit"], 80);
  // Both filters are sent even when absent, as null. The "project" argument travels under the key
  // "project_root".
  EXPECT_EQ(json::compact(broadcast_payload("hi", Value::object())),
            R"({"enter":true,"message":"hi","project_root":null,"team":null})");
  EXPECT_EQ(json::compact(broadcast_payload("hi", {{"project", "/w/a"}, {"team", nullptr}})),
            R"({"enter":true,"message":"hi","project_root":"/w/a","team":null})");
}

TEST(SessionTextTest, RuntimeRepliesAreFormatted) {
  // The first session has a row but no column and no title, so its grid shows a dash and its name
  // a stock text. The second has both a project id and a root, and the id is shown. Its agent name
  // is a number, which counts as missing.
  const Value sessions = {{"sessions",
                           {{{"id", "0123456789"}, {"grid_row", 1}, {"engine", "shell"}, {"status", "running"},
                             {"project_root", "/work/alpha-app"}, {"team_name", "Red"}},
                            {{"id", "ab"}, {"title", "named"}, {"grid_row", 2}, {"grid_col", 3},
                             {"project_id", "beta"}, {"project_root", "/work/alpha"}, {"agent_name", 4}}}}};
  // Ids are cut to eight bytes with the dots included, so "0123456789" becomes "01234...", while
  // "ab" is only padded.
  EXPECT_EQ(list_reply(sessions, {}),
            "Grid   | Engine | Status  | Project         | Team | Agent | Name            | ID      \n"
            "------ | ------ | ------- | --------------- | ---- | ----- | --------------- | --------\n"
            "-      | shell  | running | /work/alpha-app | Red  | -     | runtime session | 01234...\n"
            "[2, 3] | -      | -       | beta            | -    | -     | named           | ab      ");
  const auto rows_for = [&](Filters f) {
    // The table has no final line feed: header, separator and n rows hold n + 1 of them, so taking
    // one off gives n. This holds only when some row matches, since the text for no sessions has
    // no line feed.
    const std::string table = list_reply(sessions, f);
    return std::count(table.begin(), table.end(), '\n') - 1;
  };
  // Both project roots contain "alpha", yet just one session may match, so a plain search in the
  // roots would not pass.
  EXPECT_EQ(rows_for({"alpha", std::nullopt}), 1);
  // The team filter ignores case.
  EXPECT_EQ(rows_for({std::nullopt, "red"}), 1);
  EXPECT_EQ(list_reply(sessions, {"gamma", std::nullopt}), "No active Vimo runtime sessions found.");
  EXPECT_EQ(list_reply({{"sessions", "none"}}, {}), "No active Vimo runtime sessions found.");

  EXPECT_EQ(send_reply({{"session_id", "s1"}, {"bytes", 6}}, "t"), "Message sent to runtime session s1 (6 bytes)");
  // Without a session id the reply names the target as it was given, and a missing or negative
  // byte count reads as 0.
  EXPECT_EQ(send_reply(Value::object(), "t"), "Message sent to runtime session t (0 bytes)");
  EXPECT_EQ(send_reply({{"bytes", -4}}, "t"), "Message sent to runtime session t (0 bytes)");
  // The daemon's text is what the session shows: it is not filtered again.
  EXPECT_EQ(read_reply({{"text", "[stdout] a\n[stdin] \u00e9\tb\nc"}}, std::nullopt), "[stdout] a\n[stdin] \u00e9\tb\nc");
  EXPECT_EQ(read_reply({{"text", "a\nb\nc"}}, 900), "a\nb\nc");
  // The tail is applied to the reply's text here as well, whatever number of lines the daemon
  // returned.
  EXPECT_EQ(read_reply({{"text", "a\nb\nc"}}, 1), "c");
  EXPECT_EQ(read_reply({{"text", 3}}, std::nullopt), "");
  // The count is the length of the "sent" list; a bare number there is not a list and counts as 0.
  EXPECT_EQ(broadcast_reply({{"sent", {"a", "b"}}}), "Broadcast sent to 2 runtime session(s).");
  EXPECT_EQ(broadcast_reply({{"sent", 2}}), "Broadcast sent to 0 runtime session(s).");
}

}  // namespace
}  // namespace vimo::mcp::tools::sessions
