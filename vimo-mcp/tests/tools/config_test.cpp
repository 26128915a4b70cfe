// The configuration tools on real files: exact replies, exact file bytes, and many servers
// setting keys of one file at the same time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/local_files.hpp"
#include "tools/tool_files.hpp"
#include "vimo/mcp/testing/mcp_process.hpp"

namespace vimo::mcp {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Sets, reads and lists settings and compares the replies and the files behind them byte for byte.
// Most tests hand a table of calls to one runner, which makes them in this process and in order on
// the same files, so a row may rely on what earlier rows stored. The global file lies under the
// storage root, the shared and local ones in the project's .vimo directory. The last test uses
// separate server processes instead, because it is about writers that share nothing but the file.
class ConfigToolsTest : public testing::ToolFilesTest {
 protected:
  fs::path global_file() const { return storage() / "settings" / "global.json"; }
  fs::path shared_file() const { return project() / ".vimo" / "config.json"; }
  fs::path local_file() const { return project() / ".vimo" / "local.json"; }
};

struct Step {
  const char* tool;
  Value arguments;
  std::string text;  // timestamps masked as "<ts>"
  // Left out of rows that must succeed; a row that must fail ends with true.
  bool is_error = false;
};

// Goes on after a mismatch, so one wrong step can make later ones fail too; the step number in the
// message shows which came first.
void run_steps(const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const ToolResult r = call_tool(steps[i].tool, steps[i].arguments);
    // Masking applies to the reply only; the expected text must already hold "<ts>" where a time
    // stands.
    EXPECT_EQ(testing::ToolFilesTest::masked(r.text), steps[i].text) << "step " << i << ": " << steps[i].tool << " "
                                                                      << steps[i].arguments.dump();
    EXPECT_EQ(r.is_error, steps[i].is_error) << "step " << i;
  }
}

TEST_F(ConfigToolsTest, SetCreatesTheGlobalFileWithNestedObjectsAndStamps) {
  // Reading before any file exists is no failure: a key is "(unset)" and the list is an empty
  // object.
  run_steps({
      {"vimo_config_get", {{"scope", "global"}, {"key", "a"}}, "(unset)"},
      {"vimo_config_list", Value::object(), "{}"},
      {"vimo_config_set", {{"scope", "global"}, {"key", "a.b.c"}, {"value", "1"}}, "set global.a.b.c"},
  });
  // The dotted key becomes three nested objects and the text "1" is stored as a number. The two
  // stamps sit at the top level beside the caller's keys, and the file ends without a line feed.
  EXPECT_EQ(masked(read_file(global_file())),
            "{\n  \"a\": {\n    \"b\": {\n      \"c\": 1\n    }\n  },\n  \"updatedAt\": \"<ts>\",\n"
            "  \"writer\": \"vimo-mcp\"\n}");
  // A finished set must leave no temporary file beside the settings.
  EXPECT_FALSE(fs::exists(storage() / "settings" / ".global.json.tmp"));
  // An object prints as indented JSON, but a string prints bare, without quotes. A path that goes
  // on below a number, as a.b.c.d does, is unset rather than an error. The expected text of the
  // last row is read while the table is being built, before any step runs, so a set added to this
  // table would make it stale.
  run_steps({
      {"vimo_config_get", {{"scope", "global"}, {"key", "a.b.c"}}, "1"},
      {"vimo_config_get", {{"scope", "global"}, {"key", "a.b"}}, "{\n  \"c\": 1\n}"},
      {"vimo_config_get", {{"scope", "global"}, {"key", "a.b.c.d"}}, "(unset)"},
      {"vimo_config_get", {{"scope", "global"}, {"key", "writer"}}, "vimo-mcp"},
      {"vimo_config_list", {{"scope", nullptr}}, masked(read_file(global_file()))},
  });
}

TEST_F(ConfigToolsTest, ValuesAndKeys) {
  // " 42 " is parsed despite its spaces, and a quoted x is stored as the string x. A null that is
  // given counts as a value: it reads back as "null", not "(unset)". Dotted names reach into
  // objects only, so l.0 finds nothing in the array [1, 2]. Setting n.b discards the 42 stored at
  // n.
  run_steps({
      // Texts holding one JSON value store that value; other texts stay strings.
      {"vimo_config_set", {{"scope", "global"}, {"key", "n"}, {"value", " 42 "}}, "set global.n"},
      {"vimo_config_set", {{"scope", "global"}, {"key", "s"}, {"value", "\"x\""}}, "set global.s"},
      {"vimo_config_set", {{"scope", "global"}, {"key", "h"}, {"value", "hello"}}, "set global.h"},
      {"vimo_config_set", {{"scope", "global"}, {"key", "l"}, {"value", "[1,2]"}}, "set global.l"},
      {"vimo_config_set", {{"scope", "global"}, {"key", "z"}, {"value", nullptr}}, "set global.z"},
      {"vimo_config_set", {{"scope", "global"}, {"key", "o"}, {"value", {{"x", 1}}}}, "set global.o"},
      // The stamps win over a value stored under their names.
      {"vimo_config_set", {{"scope", "global"}, {"key", "writer"}, {"value", "me"}}, "set global.writer"},
      {"vimo_config_get", {{"scope", "global"}, {"key", "n"}}, "42"},
      {"vimo_config_get", {{"scope", "global"}, {"key", "s"}}, "x"},
      {"vimo_config_get", {{"scope", "global"}, {"key", "h"}}, "hello"},
      {"vimo_config_get", {{"scope", "global"}, {"key", "l"}}, "[\n  1,\n  2\n]"},
      {"vimo_config_get", {{"scope", "global"}, {"key", "l.0"}}, "(unset)"},
      {"vimo_config_get", {{"scope", "global"}, {"key", "z"}}, "null"},
      {"vimo_config_get", {{"scope", "global"}, {"key", "o"}}, "{\n  \"x\": 1\n}"},
      {"vimo_config_get", {{"scope", "global"}, {"key", "writer"}}, "vimo-mcp"},
      // A non-object on the way is replaced by an object.
      {"vimo_config_set", {{"scope", "global"}, {"key", "n.b"}, {"value", true}}, "set global.n.b"},
      {"vimo_config_get", {{"scope", "global"}, {"key", "n"}}, "{\n  \"b\": true\n}"},
  });
}

TEST_F(ConfigToolsTest, ProjectScopesUseTheNearestVimoDirectory) {
  // "local" and "project-local" reach one file, "project" and "project-shared" the other; the
  // reply repeats the name the caller used. The values 1 and 2 under one key show that the two
  // files are kept apart.
  run_steps({
      {"vimo_config_set", {{"scope", "project"}, {"key", "k"}, {"value", "1"}}, "set project.k"},
      {"vimo_config_set", {{"scope", "local"}, {"key", "k"}, {"value", "2"}}, "set local.k"},
      {"vimo_config_get", {{"scope", "project-shared"}, {"key", "k"}}, "1"},
      {"vimo_config_get", {{"scope", "project-local"}, {"key", "k"}}, "2"},
  });
  EXPECT_TRUE(fs::exists(shared_file()));
  EXPECT_TRUE(fs::exists(local_file()));
  // A nearer .vimo directory wins; a file named .vimo does not count.
  fs::create_directories(project() / "src" / ".vimo");
  // Written after the steps above, which must still resolve to the project's own .vimo.
  write_file(work() / ".vimo", "not a directory");
  // The search starts at work(), passes over the plain file there and stops at src, before it
  // reaches the project's directory.
  EXPECT_EQ(tools::find_project_dir(work()), project() / "src");
  // The starting directory itself counts, and the search goes upwards only, so the .vimo inside
  // src is not seen from here.
  EXPECT_EQ(tools::find_project_dir(project()), project());
}

TEST_F(ConfigToolsTest, Failures) {
  const std::string unknown = "unknown scope: Global (expected: global | project | project-local)";
  // Missing arguments are reported in a fixed order: scope, then key, then value. An array in
  // place of the arguments object counts as nothing given. All three tools share one text for an
  // unknown scope.
  run_steps({
      {"vimo_config_get", Value::object(), "vimo_config_get: missing `scope`", true},
      {"vimo_config_get", {{"scope", "global"}}, "vimo_config_get: missing `key`", true},
      {"vimo_config_get", {{"scope", "global"}, {"key", 1}}, "vimo_config_get: `key` must be a string, not a number", true},
      {"vimo_config_set", Value::array(), "vimo_config_set: missing `scope`", true},
      {"vimo_config_set", {{"scope", "global"}}, "vimo_config_set: missing `key`", true},
      {"vimo_config_set", {{"scope", "global"}, {"key", "a"}}, "vimo_config_set: missing `value`", true},
      {"vimo_config_set", {{"scope", "Global"}, {"key", "a"}, {"value", 1}}, unknown, true},
      {"vimo_config_get", {{"scope", "Global"}, {"key", "a"}}, unknown, true},
      {"vimo_config_list", {{"scope", "Global"}}, unknown, true},
  });
  // None of the refused calls may have created even the storage root.
  EXPECT_FALSE(fs::exists(storage()));

  // An empty file is a failure and not an empty configuration, unlike a file that does not exist.
  // Even a set refuses it and leaves it as it was.
  write_file(global_file(), "");
  const std::string empty = "file is empty: " + global_file().string();
  run_steps({
      {"vimo_config_list", Value::object(), empty, true},
      {"vimo_config_get", {{"scope", "global"}, {"key", "a"}}, empty, true},
      {"vimo_config_set", {{"scope", "global"}, {"key", "a"}, {"value", 1}}, empty, true},
  });
  EXPECT_EQ(read_file(global_file()), "");

  // The object takes columns 1 to 8 and the space column 9, so the stray x is at column 10. The
  // set fails before writing, and the file keeps its bytes.
  write_file(global_file(), "{\"a\": 1} x");
  run_steps({
      {"vimo_config_set", {{"scope", "global"}, {"key", "a"}, {"value", 2}},
       "failed to serialize JSON: trailing characters at line 1 column 10", true},
  });
  EXPECT_EQ(read_file(global_file()), "{\"a\": 1} x");

  // An array is replaced by an object on the next set.
  write_file(global_file(), "[1, 2]");
  // The list prints the array as it stands; after the set both elements are gone.
  run_steps({
      {"vimo_config_list", Value::object(), "[\n  1,\n  2\n]"},
      {"vimo_config_set", {{"scope", "global"}, {"key", "a"}, {"value", 2}}, "set global.a"},
      {"vimo_config_list", Value::object(), "{\n  \"a\": 2,\n  \"updatedAt\": \"<ts>\",\n  \"writer\": \"vimo-mcp\"\n}"},
  });
}

TEST_F(ConfigToolsTest, ProjectScopesWithoutAProjectDirectory) {
  fs::remove_all(project() / ".vimo");
  // A plain file named .vimo does not end the search, and no directory further up may hold one
  // either, or the steps below would find a project.
  write_file(project() / ".vimo", "a file, not a directory");
  const std::string none = "No .vimo/ directory found above the current working directory";
  // The global scope needs no project directory, so its list still works.
  run_steps({
      {"vimo_config_get", {{"scope", "project"}, {"key", "a"}}, none, true},
      {"vimo_config_set", {{"scope", "local"}, {"key", "a"}, {"value", 1}}, none, true},
      {"vimo_config_list", {{"scope", "project-local"}}, none, true},
      {"vimo_config_list", {{"scope", "global"}}, "{}"},
  });
}

// Fifty servers set fifty keys of one file at once: every key survives and the file parses.
TEST_F(ConfigToolsTest, ConcurrentSetsLoseNoKey) {
  constexpr int kWriters = 50;
  const auto env = testing::mcp_env(root());
  std::vector<std::unique_ptr<testing::McpProcess>> servers;
  // Every server is started before the first call is sent, so that start-up time does not spread
  // the sets out.
  for (int i = 0; i < kWriters; ++i) servers.push_back(std::make_unique<testing::McpProcess>(env, work()));
  // Only sends. Reading each reply here would make the sets run one after another, and nothing
  // would overlap.
  for (int i = 0; i < kWriters; ++i) {
    const Value call = {{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/call"},
                        {"params", {{"name", "vimo_config_set"},
                                    {"arguments", {{"scope", "global"}, {"key", "k" + std::to_string(i)}, {"value", i}}}}}};
    servers[i]->send(json::compact(call));
  }
  for (int i = 0; i < kWriters; ++i) {
    const auto line = servers[i]->read_line();
    // Stops the test here, since a missing line cannot be parsed.
    ASSERT_TRUE(line) << "server " << i << ": " << servers[i]->stderr_text();
    const Value result = json::parse(*line).at("result");
    EXPECT_EQ(result.at("content").at(0).at("text"), "set global.k" + std::to_string(i));
    EXPECT_EQ(result.at("isError"), false);
  }
  for (auto& server : servers) EXPECT_EQ(server->close_input(), 0);
  // Read once all replies are in and all servers have ended, so no write can still be under way.
  const Value document = json::parse(read_file(global_file()));
  // A lost key yields the null default and is reported by name, instead of ending the loop with an
  // exception.
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(document.value("k" + std::to_string(i), Value()), i) << "key k" << i;
  // The two extra keys are the stamps, updatedAt and writer, which makes 52 in all.
  EXPECT_EQ(document.size(), size_t(kWriters + 2));
}

}  // namespace
}  // namespace vimo::mcp
