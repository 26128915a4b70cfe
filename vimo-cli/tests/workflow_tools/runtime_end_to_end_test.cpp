// The workflow tools against a real vimod (with the codex stand-in as every agent), on the
// runtime path: what a coordinator sees from proposal to stop, and what the daemon started.
#include <sstream>

#include "workflow_tools/tool_run.hpp"
#include "workflows/workflow_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using json::Value;
using vimo::cli::workflow_tools::testing::run_tool;
using vimo::cli::workflow_tools::testing::ProgramRun;

// Helpers for driving the tools: tool() runs a program, printed() checks and parses its output,
// ids_of() turns an accepted run into session ids for codex_call(), and write() lays down input
// files.
class WorkflowToolsEndToEnd : public WorkflowTest {
 protected:
  // Runs a tool on the fixture's profile; the daemon is already up.
  ProgramRun tool(const std::string& program, const std::vector<std::string>& args) {
    // The profile leads the tool to the fixture's daemon. VIMO_RUNTIME_ID is removed so that a
    // value in the tester's own environment cannot leak into the run.
    return run_tool(program, args, {{"VIMO_PROFILE", kProfile}, {"VIMO_RUNTIME_ID", std::nullopt}});
  }
  // The one compact JSON line a successful call printed.
  Value printed(const ProgramRun& run) {
    // The checks are EXPECT because GoogleTest's ASSERT macros only work in functions returning
    // void. After a failure the parse below still runs on whatever was printed.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Newlines inside JSON strings are escaped, so a count of one means a single compact line.
    // Pretty output of a run fails here and has to be checked without this helper.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    return json::parse(run.out);
  }
  // A run with several workers keeps their ids in one comma-separated field: "a,b" gives {a, b},
  // in the order written.
  std::vector<std::string> ids_of(const Value& run) {
    std::vector<std::string> ids;
    std::stringstream in(run.at("worker_session_id").get<std::string>());
    for (std::string id; std::getline(in, id, ',');) ids.push_back(id);
    return ids;
  }
  void write(const fs::path& path, std::string_view content) {
    // An ofstream does not create missing directories, so the parents come first. The stream is a
    // temporary, closed at the end of its statement, so the content is on disk before the next
    // tool starts.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
};

TEST_F(WorkflowToolsEndToEnd, EternalRunFromProposalToStop) {
  const Value proposed = printed(tool("vimo-eternal", {"propose", "--project", project_.string(), "--feature", "login",
                                                       "--task", "fix the form", "--coordinator-todo-id", "T-7"}))
                             .at("run");
  // The daemon picks the id, so the later calls and expectations are built from this value.
  const std::string run_id = proposed.at("id");
  EXPECT_EQ(proposed.at("state"), "drafting");
  EXPECT_EQ(proposed.at("mode"), "sprint");
  EXPECT_EQ(proposed.at("engine"), "codex");
  EXPECT_EQ(proposed.at("label"), nullptr);
  // The architect session must already exist at the proposal: its recorded call is looked up by
  // the id in the reply.
  EXPECT_EQ(codex_call(proposed.at("architect_session_id")).env.at("VIMO_AGENT_NAME"), "eternal-architect");

  EXPECT_EQ(printed(tool("vimo-eternal", {"status", run_id})).at("run").at("state"), "drafting");

  const ProgramRun human = tool("vimo-eternal", {"status", "--human", run_id});
  // Parsing the output and printing it again must give the same bytes. That checks the layout
  // without spelling out ids that change from run to run.
  EXPECT_EQ(human.out, json::pretty(json::parse(human.out)) + "\n");

  // There is no toon form on the runtime path: the listing stays one compact line.
  const Value listed = printed(tool("vimo-eternal", {"--toon", "list", "--project", project_.string()}));
  // ASSERT ends the test here if the list is empty, before element 0 is read.
  ASSERT_EQ(listed.at("runs").size(), 1u);
  EXPECT_EQ(listed.at("runs")[0].at("id"), run_id);

  EXPECT_EQ(printed(tool("vimo-eternal", {"stop", run_id})).at("run").at("state"), "stopped");
  // The only run has just moved to "stopped", so the filter for its former state finds nothing.
  EXPECT_EQ(printed(tool("vimo-eternal", {"list", "--state", "drafting"})).at("runs"), Value::array());

  // An error from the daemon gives status 1 and a message on stderr, and leaves stdout empty.
  const ProgramRun unknown = tool("vimo-eternal", {"status", "no-such-run"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "server error [runtime_error]: no workflow run matches \"no-such-run\"\n");

  // A single space satisfies the tool's parser, which only needs --reason to have a value. The
  // daemon is the one that refuses it, hence the "server error" prefix.
  const ProgramRun blank = tool("vimo-eternal", {"reject", run_id, "--reason", " "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.err, "server error [runtime_error]: missing required string field \"reason\"\n");
}

TEST_F(WorkflowToolsEndToEnd, AcceptedWaveDispatchStartsEveryPhaseSession) {
  const Value proposed =
      printed(tool("vimo-dispatch", {"propose", "--project", project_.string(), "--feature", "api", "--task", "split",
                                     "--coordinator-todo-id", "T-1", "--type", "wave", "--layout", "kanban"}))
          .at("run");
  const std::string run_id = proposed.at("id");
  EXPECT_EQ(proposed.at("state"), "drafting");
  EXPECT_EQ(proposed.at("mode"), "wave");
  EXPECT_EQ(proposed.at("layout"), "kanban");
  // The phase files must be in place before the accept call, which starts one session for each.
  // The file name without .json becomes the phase id, and the second file shows that a title is
  // optional.
  const fs::path phases = project_ / ".vimo/dispatch/runs" / run_id / "phases";
  write(phases / "01-schema.json", R"({"title":"Schema","prompt":"write the schema"})");
  write(phases / "02-handlers.json", R"({"prompt":"write the handlers"})");

  const Value accepted = printed(tool("vimo-dispatch", {"accept", run_id, "--note", "go"})).at("run");
  EXPECT_EQ(accepted.at("state"), "dispatching");
  EXPECT_EQ(accepted.at("note"), "go");
  const auto ids = ids_of(accepted);
  // This must be fatal: the loop below indexes both ids and want by the same i.
  ASSERT_EQ(ids.size(), 2u);
  const std::vector<std::pair<std::string, std::string>> want{{"01-schema", "write the schema"},
                                                              {"02-handlers", "write the handlers"}};
  // Session ids come in the order of the phase file names, so ids[0] belongs to 01-schema. The
  // phase's prompt reaches the agent as its last argument.
  for (size_t i = 0; i < ids.size(); ++i) {
    const CodexCall call = codex_call(ids[i]);
    EXPECT_EQ(call.env.at("VIMO_DISPATCH_RUN_ID"), run_id);
    EXPECT_EQ(call.env.at("VIMO_DISPATCH_PHASE_ID"), want[i].first);
    EXPECT_EQ(call.env.at("VIMO_DISPATCH_EXECUTION_TYPE"), "wave");
    EXPECT_EQ(call.args.back(), want[i].second);
  }
  EXPECT_EQ(printed(tool("vimo-dispatch", {"list", "--state", "dispatching"})).at("runs").size(), 1u);
}

TEST_F(WorkflowToolsEndToEnd, BootstrapFindsTheProjectRootInTheProjectsIndex) {
  // The variable must be set by now, as a path cannot be built from a null pointer. tool() leaves
  // it unchanged, so the tool looks in the same root.
  const fs::path store_root = std::getenv("VIMO_STORAGE_DEFAULT_ROOT");
  write(store_root / "projects.json",
        json::compact(Value::array({
            {{"id", "p1"}, {"name", "Backend"}, {"rootPath", "/nowhere"}, {"createdAt", "t"}},
            {{"id", "p2"}, {"name", "Web Frontend"}, {"rootPath", project_.string()}, {"createdAt", "t"}},
        })));
  // "FRONT" matches "Web Frontend" as part of the name, ignoring case. A wrong pick would show up
  // as /nowhere. printed() does not fit, since this output spans several lines.
  const ProgramRun run = tool("vimo-bootstrap", {"--toon", "team", "--project", "FRONT"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Value data = json::parse(run.out);
  EXPECT_EQ(run.out, json::pretty(data) + "\n");  // pretty whatever the output flags say
  EXPECT_EQ(data.at("action"), "team");
  const std::string session_id = data.at("spawn").at("session").at("id");

  // Other events are logged as well, so only the bootstrap requests are kept, and there must be
  // exactly one.
  std::vector<db::EventRecord> requested;
  for (auto& event : store().list_events(100))
    if (event.kind == "bootstrap.requested") requested.push_back(event);
  ASSERT_EQ(requested.size(), 1u);
  // The outer parentheses keep the macro from splitting the braced value at its commas. The
  // payload holds both the query as typed and the root found for it.
  EXPECT_EQ(requested[0].payload,
            (Value{{"action", "team"}, {"engine", "codex"}, {"project", "FRONT"}, {"project_root", project_.string()}}));
  // A process sees its working directory with symbolic links resolved, so the expected path is
  // resolved too.
  EXPECT_EQ(codex_call(session_id).cwd, fs::canonical(project_).string());
  EXPECT_EQ(store().get_session(session_id)->title, "bootstrap team");
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
