// Session target resolution: exact id, grid positions, id prefixes and title words.
#include <gtest/gtest.h>

#include "vimo/runtime/target.hpp"
#include "vimo/error.hpp"

namespace vimo::runtime {
namespace {

TargetCandidate at(std::string id, std::string title, int64_t row, int64_t col) {
  return {std::move(id), std::move(title), row, col};
}

std::string resolve_or_error(const std::vector<TargetCandidate>& sessions, std::string_view target) {
  try {
    return resolve_target(sessions, target);
  } catch (const Error& e) {
    return "error: " + e.message();
  }
}

// Newest first, as the store lists them.
const std::vector<TargetCandidate> kBoard = {
    at("ab12ff00-0000-4000-8000-000000000001", "Build Server", 1, 2),
    at("ab12", "server logs", 1, 1),
    at("c0ffee00-0000-4000-8000-000000000003", "\u0428\u0430\u0431\u043b\u043e\u043d \u039f\u0394\u039f\u03a3", 2, 1),
    {"d00d0000-0000-4000-8000-000000000004", "no position", std::nullopt, std::nullopt},
    at("e0000000-0000-4000-8000-000000000005", "older twin", 1, 2),
    {"f0000000-0000-4000-8000-000000000006", "row only", 3, std::nullopt},
};

TEST(ResolveTarget, Table) {
  struct Case {
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      // Exact id beats the prefix it also is of another id.
      {"ab12", "ab12"},
      // Grid positions in each written form; the newer of two sessions at [1, 2] wins.
      {"1,2", "ab12ff00-0000-4000-8000-000000000001"},
      {"1:2", "ab12ff00-0000-4000-8000-000000000001"},
      {"[1, 2]", "ab12ff00-0000-4000-8000-000000000001"},
      {"[ 1 : 2 ]", "ab12ff00-0000-4000-8000-000000000001"},
      {" 1 ,\t2 ", "ab12ff00-0000-4000-8000-000000000001"},
      {"+1,+2", "ab12ff00-0000-4000-8000-000000000001"},
      {"01,02", "ab12ff00-0000-4000-8000-000000000001"},
      {"]1[,2", "ab12ff00-0000-4000-8000-000000000001"},
      {"2,1", "c0ffee00-0000-4000-8000-000000000003"},
      {"1\u3000,\u00a01", "ab12"},
      // Id prefixes, case-sensitive.
      {"ab12f", "ab12ff00-0000-4000-8000-000000000001"},
      {"c0ff", "c0ffee00-0000-4000-8000-000000000003"},
      {"C0FF", "error: no session matches \"C0FF\""},
      // Title words, any letter case, any script.
      {"BUILD", "ab12ff00-0000-4000-8000-000000000001"},
      {"шаблон", "c0ffee00-0000-4000-8000-000000000003"},
      {"\u03bf\u03b4\u03bf\u03c2", "c0ffee00-0000-4000-8000-000000000003"},  // final sigma
      {"\u03bf\u03b4\u03bf\u03c3", "error: no session matches \"\u03bf\u03b4\u03bf\u03c3\""},
      {"\u039f\u0394\u039f\u03a3", "c0ffee00-0000-4000-8000-000000000003"},
      {"No Position", "d00d0000-0000-4000-8000-000000000004"},
      // Not a position: falls through to ids and titles.
      {"3,", "error: no session matches \"3,\""},
      {"3", "error: no session matches \"3\""},
      {"1,2,3", "error: no session matches \"1,2,3\""},
      {"9,9", "error: no session matches \"9,9\""},
      {"+-1,2", "error: no session matches \"+-1,2\""},
      {"1,99999999999999999999", "error: no session matches \"1,99999999999999999999\""},
      {"server", "error: multiple sessions match \"server\" (titled \"Build Server\", \"server logs\"); use a longer id"},
      {"a\"b\\", "error: no session matches \"a\\\"b\\\\\""},
      // Typed with blanks around it, as the daemon's requests trim it.
      {" ab12f\t", "ab12ff00-0000-4000-8000-000000000001"},
      {" No Position ", "d00d0000-0000-4000-8000-000000000004"},
      {"", "error: no session matches \"\""},
      {" \n", "error: no session matches \"\""},
      // An id as a session table shows it, cut: the dots are not part of it.
      {"c0ffe...", "c0ffee00-0000-4000-8000-000000000003"},
      {"ab12f...", "ab12ff00-0000-4000-8000-000000000001"},
      {"ab12...", "error: multiple sessions match \"ab12...\" (titled \"Build Server\", \"server logs\"); use a longer id"},
      {"...", "error: no session matches \"...\""},
      {"c0ffe..", "error: no session matches \"c0ffe..\""},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_or_error(kBoard, c.target), c.want) << c.target;
}

TEST(ResolveTarget, TitleInTheSameCaseMatchesOneSession) {
  EXPECT_EQ(resolve_target({at("x1", "build server", 1, 1)}, "Server"), "x1");
  EXPECT_EQ(resolve_or_error({}, "x"), "error: no session matches \"x\"");
}

// A title that another title contains still names its own session; among several sessions of
// that title, the one live session, else none; never over an id that begins with the target.
TEST(ResolveTarget, ExactTitle) {
  const auto titled = [](std::string id, std::string title, bool live) {
    return TargetCandidate{std::move(id), std::move(title), std::nullopt, std::nullopt, live};
  };
  struct Case {
    std::vector<TargetCandidate> sessions;
    const char* target;
    const char* want;
  };
  const Case cases[] = {
      {{titled("w", "web2", true), titled("b", "b2", true)}, "b2", "b"},
      {{titled("w", "web2", true), titled("b", "b2", false)}, "b2", "b"},
      {{titled("w", "web2", true), titled("b", "b2", true)}, "B2", "error: multiple sessions match \"B2\" (titled \"web2\", \"b2\"); use a longer id"},
      {{titled("new", "b2", false), titled("old", "b2", true), titled("w", "web2", true)}, "b2", "old"},
      {{titled("new", "b2", true), titled("old", "b2", true)}, "b2", "error: multiple sessions match \"b2\" (titled \"b2\", \"b2\"); use a longer id"},
      {{titled("new", "b2", false), titled("old", "b2", false)}, "b2", "error: multiple sessions match \"b2\" (titled \"b2\", \"b2\"); use a longer id"},
      // An id prefix of one session and the title of another name both: the title does not win.
      {{titled("ab12cd34-0001", "build", true), titled("c", "ab12cd34", true)}, "ab12cd34",
       "error: multiple sessions match \"ab12cd34\" (titled \"build\", \"ab12cd34\"); use a longer id"},
      {{titled("c", "ab12cd34", true), titled("ab12cd34-0001", "build", false), titled("w", "x ab12cd34", true)},
       "ab12cd34", "error: multiple sessions match \"ab12cd34\" (titled \"ab12cd34\", \"build\"); use a longer id"},
      {{titled("ab12cd34-0001", "build", true), titled("c", "ab12cd34", true)}, "ab12cd34-", "ab12cd34-0001"},
      {{titled("ab12cd34-0001", "build", true), titled("c", "ab12c...", true)}, "ab12c...",
       "error: multiple sessions match \"ab12c...\" (titled \"build\", \"ab12c...\"); use a longer id"},
      // ... unless it is the titled session's own id.
      {{titled("b2-0001", "b2", true), titled("w", "web2", true)}, "b2", "b2-0001"},
      // Ids and positions come first still.
      {{titled("b2", "other", false), titled("x", "b2", true)}, "b2", "b2"},
      {{{"g", "none", 1, 2, false}, titled("x", "1,2", true)}, "1,2", "g"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_or_error(c.sessions, c.target), c.want) << c.target;
}

// The error names enough to tell the matches apart, and stays short however many match.
TEST(ResolveTarget, AmbiguousTargetNamesAtMostFiveTitlesEachCut) {
  std::vector<TargetCandidate> sessions;
  for (int i = 0; i < 7; ++i) sessions.push_back({"id" + std::to_string(i), "job " + std::to_string(i), std::nullopt, std::nullopt});
  sessions[0].title = "job \"zero\" " + std::string(70, 'x');
  EXPECT_EQ(resolve_or_error(sessions, "job"),
            "error: multiple sessions match \"job\" (titled \"job \\\"zero\\\" " + std::string(49, 'x') +
                "...\", \"job 1\", \"job 2\", \"job 3\", \"job 4\" and 2 more); use a longer id");
}

TEST(ParseGridTarget, WrittenForms) {
  using P = std::pair<int64_t, int64_t>;
  EXPECT_EQ(parse_grid_target("[01, 02]"), P(1, 2));
  EXPECT_EQ(parse_grid_target("-1:+0"), P(-1, 0));
  EXPECT_EQ(parse_grid_target("9223372036854775807,-9223372036854775808"), P(INT64_MAX, INT64_MIN));
  EXPECT_EQ(parse_grid_target("1:2,3"), std::nullopt);  // "," first: "1:2" is no integer; ":" gives "2,3"
  for (const char* none : {"", ",", "1,", ",2", "+,2", "-,2", "1 2", "1;2", "a,b", "1,2,3", "1,0x2",
                           "9223372036854775808,1", "++1,2"})
    EXPECT_EQ(parse_grid_target(none), std::nullopt) << none;
}

}  // namespace
}  // namespace vimo::runtime
