// Every tool's arguments through the real server: one of the wrong JSON type fails and names
// itself, optional or not, before the tool does anything; an absent or null one is not given.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vimo/mcp/testing/mcp_process.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::mcp {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Sends tables of tool calls to a real server process and compares every reply with its exact
// text. The two tables of refusals go through one helper, which looks at the disk after the last
// call, so a single stray write anywhere in a table fails its test. The last table expects success
// instead, and its rows depend on their order: the search finds the note that the append before it
// has written. Arguments are held as JSON values, so a row can carry a type the tool does not
// take.
struct Case {
  const char* tool;
  Value arguments;
  std::string text;
};

// Each case through one real server is refused with its text, and none of them wrote
// anything: no memory file, no event log, no configuration file.
void expect_each_refused_writing_nothing(const std::vector<Case>& cases) {
  // Declared before the server, so it is destroyed after it and the directory outlives the process
  // that uses it.
  vimo::testing::TempDir root{"vma"};
  const fs::path project = root.path() / "proj";
  // With this directory in place a memory append has somewhere to write, so one that was wrongly
  // accepted would show up in the checks below.
  fs::create_directories(project / ".vimo");
  testing::McpProcess server(testing::mcp_env(root.path()), project);
  // One server takes the whole table, so a refusal must also leave it able to answer the next
  // call.
  for (const Case& c : cases) {
    const auto r = server.call_tool(c.tool, c.arguments);
    // Tools repeat within a table, so the arguments are printed too, to tell which row failed. An
    // expectation rather than an assertion lets the remaining rows still run.
    EXPECT_EQ(r.text, c.text) << c.tool << " " << c.arguments.dump();
    EXPECT_TRUE(r.is_error) << c.tool << " " << c.arguments.dump();
  }
  // Looked at once, after the last call: the directory would stay behind whichever row had created
  // it.
  EXPECT_FALSE(fs::exists(project / ".vimo" / "memory"));
  EXPECT_FALSE(fs::exists(root.path() / "storage"));
  // Stderr is compared after the input is closed, so anything the server prints while it shuts
  // down counts as well.
  EXPECT_EQ(server.close_input(), 0);
  EXPECT_EQ(server.stderr_text(), "");
}

// The JSON type decides, not the value: `tail` 3.0 is whole and still refused as a float. Elements
// are checked too, with indexes from 0, so the tags "a" and 1 fail at `tags[1]`. The types of
// optional arguments are checked before the contents of required ones: a blank `text` with a
// string for `tags` is refused for `tags`. Only a missing required argument comes earlier, as the
// last two rows show.
TEST(ArgumentsTest, AWrongTypedArgumentFailsAndNamesItself) {
  const std::vector<Case> cases = {
      {"vimo_list", {{"project", 5}}, "vimo_list: `project` must be a string, not a number"},
      {"vimo_list", {{"team", Value::array()}}, "vimo_list: `team` must be a string, not an array"},
      {"vimo_send", {{"target", "t"}, {"message", "m"}, {"project", true}}, "vimo_send: `project` must be a string, not a boolean"},
      {"vimo_read", {{"target", "t"}, {"tail", "3"}}, "vimo_read: `tail` must be an integer, not a string"},
      {"vimo_read", {{"target", "t"}, {"tail", 2.5}}, "vimo_read: `tail` must be an integer, not a float"},
      {"vimo_read", {{"target", "t"}, {"tail", 3.0}}, "vimo_read: `tail` must be an integer, not a float"},
      {"vimo_read", {{"target", "t"}, {"project", Value::object()}}, "vimo_read: `project` must be a string, not an object"},
      {"vimo_broadcast", {{"message", "m"}, {"project", 1}}, "vimo_broadcast: `project` must be a string, not a number"},
      {"vimo_broadcast", {{"message", "m"}, {"team", false}}, "vimo_broadcast: `team` must be a string, not a boolean"},
      {"vimo_notify", {{"title", "t"}, {"body", 1}}, "vimo_notify: `body` must be a string, not a number"},
      {"vimo_notify", {{"title", "t"}, {"severity", 3}}, "vimo_notify: `severity` must be a string, not a number"},
      {"vimo_events_query", {{"limit", "5"}}, "vimo_events_query: `limit` must be an integer, not a string"},
      {"vimo_events_query", {{"limit", 1.0}}, "vimo_events_query: `limit` must be an integer, not a float"},
      {"vimo_events_query", {{"since", 1}}, "vimo_events_query: `since` must be a string, not a number"},
      {"vimo_events_query", {{"type", 5}, {"kind", "k"}}, "vimo_events_query: `type` must be a string, not a number"},
      {"vimo_events_query", {{"kind", Value::array()}}, "vimo_events_query: `kind` must be a string, not an array"},
      {"vimo_events_query", {{"severity", Value::object()}}, "vimo_events_query: `severity` must be a string, not an object"},
      {"vimo_config_list", {{"scope", 5}}, "vimo_config_list: `scope` must be a string, not a number"},
      {"vimo_memory_read", {{"scope", true}}, "vimo_memory_read: `scope` must be a string, not a boolean"},
      {"vimo_memory_append", {{"text", "x"}, {"tags", "x"}}, "vimo_memory_append: `tags` must be an array, not a string"},
      {"vimo_memory_append", {{"text", "x"}, {"tags", {"a", 1}}}, "vimo_memory_append: `tags[1]` must be a string, not a number"},
      {"vimo_memory_append", {{"text", "x"}, {"scope", 3}}, "vimo_memory_append: `scope` must be a string, not a number"},
      {"vimo_memory_append", {{"text", " "}, {"tags", "x"}}, "vimo_memory_append: `tags` must be an array, not a string"},
      {"vimo_memory_search", {{"query", "q"}, {"scope", 1}}, "vimo_memory_search: `scope` must be a string, not a number"},
      // A required argument is looked at first.
      {"vimo_memory_append", {{"tags", "x"}}, "vimo_memory_append: missing `text`"},
      {"vimo_read", {{"tail", "3"}}, "vimo_read: missing `target`"},
  };
  expect_each_refused_writing_nothing(cases);
}

// A value outside what its argument takes (a closed set of words, a range, a text that must
// not be blank) is refused, naming the argument and what it takes, before anything is written.
TEST(ArgumentsTest, AValueOutsideItsSetIsRefusedNamingWhatItTakes) {
  // Words are compared with their case, so "Info" is refused although "info" is in the set.
  const std::string severities = R"(one of "info", "success", "warning", "error")";
  // Splitting at the dots shows why each key fails: "a..b" has an empty name in the middle, "a."
  // one at the end, ".a" one at the start, and "" is a single empty name.
  const std::string names = R"(names joined by ".", none of them empty)";
  // The bounds of `limit` are inclusive, so 0 and 501 are the nearest values refused. The largest
  // unsigned 64-bit number must come back digit for digit; passed through a signed integer it
  // would read -1. `tail` may be 0 and fails from -1 down. Scope errors and the empty note have
  // wordings of their own, without the tool's name in front, and the memory tools differ: search
  // takes the scope "all", append does not.
  const std::vector<Case> cases = {
      {"vimo_notify", {{"title", "t"}, {"severity", "bogus"}}, "vimo_notify: `severity` must be " + severities + ", not \"bogus\""},
      {"vimo_notify", {{"title", "t"}, {"severity", "Info"}}, "vimo_notify: `severity` must be " + severities + ", not \"Info\""},
      {"vimo_notify", {{"title", " \t"}}, "vimo_notify: `title` must not be blank"},
      {"vimo_notify", {{"title", ""}, {"severity", "info"}}, "vimo_notify: `title` must not be blank"},
      {"vimo_config_set", {{"scope", "global"}, {"key", ""}, {"value", 1}}, "vimo_config_set: `key` must be " + names + ", not \"\""},
      {"vimo_config_set", {{"scope", "global"}, {"key", "a..b"}, {"value", 1}}, "vimo_config_set: `key` must be " + names + ", not \"a..b\""},
      {"vimo_config_set", {{"scope", "global"}, {"key", "a."}, {"value", 1}}, "vimo_config_set: `key` must be " + names + ", not \"a.\""},
      {"vimo_config_get", {{"scope", "global"}, {"key", ".a"}}, "vimo_config_get: `key` must be " + names + ", not \".a\""},
      {"vimo_config_set", {{"scope", "Global"}, {"key", "a"}, {"value", 1}}, "unknown scope: Global (expected: global | project | project-local)"},
      {"vimo_events_query", {{"limit", 0}}, "vimo_events_query: `limit` must be from 1 to 500, not 0"},
      {"vimo_events_query", {{"limit", 501}}, "vimo_events_query: `limit` must be from 1 to 500, not 501"},
      {"vimo_events_query", {{"limit", -7}}, "vimo_events_query: `limit` must be from 1 to 500, not -7"},
      {"vimo_events_query", {{"limit", 18446744073709551615ull}}, "vimo_events_query: `limit` must be from 1 to 500, not 18446744073709551615"},
      {"vimo_events_query", {{"since", "yesterday"}}, "vimo_events_query: `since` must be an RFC 3339 time, not \"yesterday\""},
      {"vimo_read", {{"target", "t"}, {"tail", -1}}, "vimo_read: `tail` must be 0 or more, not -1"},
      {"vimo_read", {{"target", " "}}, "vimo_read: `target` must not be blank"},
      {"vimo_send", {{"target", ""}, {"message", "m"}}, "vimo_send: `target` must not be blank"},
      {"vimo_send", {{"target", "t"}, {"message", "\n"}}, "vimo_send: `message` must not be blank"},
      {"vimo_broadcast", {{"message", ""}}, "vimo_broadcast: `message` must not be blank"},
      {"vimo_memory_append", {{"text", "  "}}, "refusing to append empty note"},
      {"vimo_memory_append", {{"text", "x"}, {"scope", "all"}}, "unknown scope: all (expected: user | project)"},
      {"vimo_memory_search", {{"query", "q"}, {"scope", "xyz"}}, "unknown scope: xyz (expected: user | project | all)"},
  };
  expect_each_refused_writing_nothing(cases);
}

TEST(ArgumentsTest, AnAbsentOrNullOptionalArgumentIsNotGiven) {
  vimo::testing::TempDir root{"vma"};
  const fs::path project = root.path() / "proj";
  fs::create_directories(project / ".vimo");
  testing::McpProcess server(testing::mcp_env(root.path()), project);
  // The reply names the file by its full path, so the expected texts are built from the temporary
  // root.
  const std::string memory = (project / ".vimo" / "memory" / "project.md").string();
  const std::vector<Case> cases = {
      {"vimo_config_list", {{"scope", nullptr}}, "{}"},
      {"vimo_events_query", {{"limit", nullptr}, {"type", nullptr}, {"since", nullptr}},
       "(no events yet \u2014 vimo has not published anything to this log)"},
      {"vimo_memory_append", {{"text", "note"}, {"tags", nullptr}, {"scope", nullptr}}, "appended 4 chars to " + memory},
      {"vimo_memory_search", {{"query", "note"}, {"scope", nullptr}}, memory + ":5: note"},
  };
  for (const Case& c : cases) {
    const auto r = server.call_tool(c.tool, c.arguments);
    EXPECT_EQ(r.text, c.text) << c.tool << " " << c.arguments.dump();
    // Checked apart from the text, since a reply could carry the right words and still be flagged
    // as a failure.
    EXPECT_FALSE(r.is_error) << c.tool << " " << c.arguments.dump();
  }
  EXPECT_EQ(server.close_input(), 0);
}

}  // namespace
}  // namespace vimo::mcp
