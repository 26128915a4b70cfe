// vimo-kanban's runtime back end against a real vimod in a temporary runtime root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "support/tool_run.hpp"
#include "vimo/json.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/testing/scoped_env.hpp"

namespace vimo::cli::board_tools::testing {

using namespace vimo::cli::testing;

namespace {

using namespace std::chrono_literals;

class KanbanRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profile has spaces around it while the socket below is board.sock, so the tests also
    // depend on the tool trimming the name. Storage, runtime and socket directories all lie under
    // the test's own root.
    env_ = {{"HOME", (root() / "home").string()},
            {"VIMO_STORAGE_DEFAULT_ROOT", (root() / "st").string()},
            {"VIMO_RUNTIME_ROOT", (root() / "rt").string()},
            {"VIMO_RUNTIME_SOCKET_DIR", (root() / "s").string()},
            {"VIMO_PROFILE", " board "},
            {"NO_COLOR", "1"},
            {"PATH", "/usr/bin:/bin"}};
  }
  void TearDown() override {
    // The daemon was started by the tool in a session of its own: stop it through its socket
    // and wait until it is gone.
    if (fs::exists(socket())) {
      // The fixture's members are destroyed after TearDown, so the daemon is asked to stop while
      // its directories still exist.
      run_tool({(tests_dir() / "runtime-call").string(), "board", "daemon.shutdown", "{}"}, env_);
      // The vanished socket file is taken as the sign that the daemon has ended. The wait is
      // bounded: 500 turns of 10 ms, about five seconds, after which teardown goes on without
      // reporting a failure.
      for (int i = 0; i < 500 && fs::exists(socket()); ++i) std::this_thread::sleep_for(10ms);
    }
  }

  fs::path root() const { return dir_.path(); }
  fs::path socket() const { return root() / "s" / "board.sock"; }
  // The arguments are taken by value because the program's path is inserted in front of them.
  ProgramRun kanban(std::vector<std::string> args) {
    args.insert(args.begin(), (bin_dir() / "vimo-kanban").string());
    return run_tool(args, env_);
  }
  // For runs that must succeed silently. The checks are non-fatal, so after a failed run the
  // caller gets null instead of a parse error on empty output.
  json::Value kanban_json(std::vector<std::string> args) {
    const ProgramRun r = kanban(std::move(args));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.status == 0 ? json::parse(r.out) : json::Value();
  }

  Env env_;

 private:
  vimo::testing::TempDir dir_{"vkr"};
};

TEST_F(KanbanRuntimeTest, BoardRequestsGoToTheProfilesDaemon) {
  // The first run starts the daemon.
  const json::Value before = kanban_json({"list"});
  // A failed first run returned null, which has no "columns", so the test stops here instead of
  // indexing into it.
  ASSERT_TRUE(before.contains("columns")) << before;
  EXPECT_EQ(before["cards"], json::Value::array());

  // The key is made from the title as typed; the daemon keeps the title trimmed.
  EXPECT_EQ(kanban_json({"add-column", "--title", "  Ready for QA! "}),
            (json::Value{{"key", "ready-for-qa"}, {"title", "Ready for QA!"}, {"kind", "custom"}}));
  // A key given with --key is kept exactly, capitals and space included; only a missing key is
  // made from the title.
  EXPECT_EQ(kanban_json({"add-column", "--title", "To Do", "--key", "My Key"})["key"], "My Key");
  // Nothing in this title survives the slug, so the key is a generated one and has to be matched
  // by pattern. The output must still parse as JSON with --human.
  const json::Value odd = kanban_json({"add-column", "--title", "Ää ***", "--human"});
  EXPECT_TRUE(std::regex_match(odd["key"].get<std::string>(), std::regex("col-[0-9a-f]{8}"))) << odd;

  const json::Value after = kanban_json({"list"});
  std::vector<std::string> keys;
  for (const auto& column : after["columns"]) keys.push_back(column["key"].get<std::string>());
  // Only the last three keys are compared, so the test does not depend on the columns a new board
  // starts with. New columns are expected at the end, in the order they were added.
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"ready-for-qa", "My Key", odd["key"].get<std::string>()}));

  // The project options play no part here; a refusal carries the daemon's own text.
  const ProgramRun refused = kanban({"move", "no-such-card", "done", "--project", "whatever"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error [runtime]: server error [runtime_error]: no session matches \"no-such-card\"\n");
}

// Replies the real daemon never sends, and the exact requests, through the recording stand-in.
TEST(KanbanRecordedRuntimeTest, RequestsAndRepliesWithoutData) {
  vimo::testing::TempDir dir("vkf");
  const fs::path socket = dir.path() / "d.sock";
  const fs::path log = dir.path() / "requests.log";
  // Three replies that carry no data: an empty object, a null data field, and only a false ok. The
  // runs below must still exit 0, and those printing JSON must print an empty object.
  write_file(dir.path() / "script.json",
             R"({"kanban.snapshot":{},"kanban.move":{"data":null},"kanban.add_column":{"ok":false}})");
  // Held by pointer so that the process can be ended in the middle of the test, before its log is
  // read.
  auto daemon = std::make_unique<vimo::testing::BackgroundProcess>(
      std::vector<std::string>{(tests_dir() / "fake-vimod").string(), "--socket", socket.string(), "--log",
                               log.string(), "--script", (dir.path() / "script.json").string()});
  ASSERT_TRUE(daemon->wait_for_line("vimod listening"));

  const Env env = {{"VIMO_RUNTIME_SOCKET", socket.string()}, {"HOME", (dir.path() / "home").string()},
                   {"VIMO_RUNTIME_ROOT", (dir.path() / "rt").string()}, {"PATH", "/usr/bin:/bin"}};
  const std::string tool = (bin_dir() / "vimo-kanban").string();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The tabular form prints a line for each top-level key, so an empty object gives no output at
  // all there.
  const std::vector<Case> cases = {
      {{tool, "list"}, "{}\n"},
      {{tool, "list", "--human"}, "{}\n"},
      {{tool, "list", "--toon"}, ""},
      {{tool, "move", "c-1", "Doing"}, "{}\n"},
      {{tool, "add-column", "--title", " To Do "}, "{}\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun r = run_tool(c.args, env);
    EXPECT_EQ(r.status, 0) << c.args.back() << r.err;
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, "");
  }
  daemon.reset();

  std::vector<std::string> requests;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    // Status requests are left out, so the comparison does not depend on how often the tool checks
    // the daemon.
    if (line.find("runtime.status") == std::string::npos) requests.push_back(line);
  }
  // Requests come in the order of the cases. The three list runs send the same request, so the
  // output options act only on the reply. A move passes its column unchanged as the lane, and the
  // title keeps its outer spaces although the key made from it is to-do.
  EXPECT_EQ(requests, (std::vector<std::string>{
                          R"({"kind":"kanban.snapshot","payload":{}})",
                          R"({"kind":"kanban.snapshot","payload":{}})",
                          R"({"kind":"kanban.snapshot","payload":{}})",
                          R"({"kind":"kanban.move","payload":{"lane":"Doing","target":"c-1"}})",
                          R"({"kind":"kanban.add_column","payload":{"key":"to-do","title":" To Do "}})",
                      }));
}

}  // namespace
}  // namespace vimo::cli::board_tools::testing
