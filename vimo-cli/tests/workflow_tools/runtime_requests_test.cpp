// What the workflow tools send to the daemon and print of its replies, read from the request
// log of the recording fake-vimod: every command's kind and payload bytes, the output modes of
// the runtime path, server errors, and command lines refused before anything is sent.
#include <filesystem>

#include "workflow_tools/fake_vimod.hpp"

namespace vimo::cli::workflow_tools::testing {
namespace {

using json::Value;

// Only the required options of a dispatch proposal, so that the defaults show in the payload:
// engine codex, layout grid, mode sequential and a null label.
const std::vector<std::string> kProposeArgs{"propose", "--project", "web", "--feature", "api",
                                            "--task", "split it", "--coordinator-todo-id", "T-1"};

// The first list is taken by value, so appending to it leaves the shared kProposeArgs as it was.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// One command line and the single request it must cause. The bootstrap test runs a fixed program
// and uses the first field for the case's name instead.
struct RequestCase {
  std::string program;
  std::vector<std::string> args;
  std::string logged;  // {"kind":…,"payload":…} exactly as the stand-in received it
};

class RuntimeRequests : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each test gets its own directory,
  // socket and log.
  vimo::testing::TempDir dir_{"vwr"};
};

TEST_F(RuntimeRequests, EveryCommandSendsItsKindAndPayload) {
  // run_tool gets no directory in this test, so relative projects are expected to resolve against
  // the test's own working directory: " ./web" becomes here + "/web", with the leading blank
  // dropped.
  const std::string here = std::filesystem::current_path().string();
  // Expected requests are compared as text, so key order counts: keys are sorted. An option left
  // out is sent as null, while "--label=" and an empty --state are sent as "". Engine names are
  // trimmed and lowercased (" CODEX " becomes codex), but the run id " R1 " and the eternal mode
  // "Fast " go out exactly as typed. Eternal proposals carry no layout.
  const std::vector<RequestCase> cases{
      {"vimo-dispatch", kProposeArgs,
       R"({"kind":"workflow.propose","payload":{"coordinator_todo_id":"T-1","engine":"codex","feature":"api",)"
       R"("kind":"dispatch","label":null,"layout":"grid","mode":"sequential","project":"web","task":"split it"}})"},
      {"vimo-dispatch", with(kProposeArgs, {"--label=", "--engine", " CODEX ", "--type", "wave", "--layout", "kanban"}),
       R"({"kind":"workflow.propose","payload":{"coordinator_todo_id":"T-1","engine":"codex","feature":"api",)"
       R"("kind":"dispatch","label":"","layout":"kanban","mode":"wave","project":"web","task":"split it"}})"},
      {"vimo-dispatch", {"status", " R1 "}, R"({"kind":"workflow.status","payload":{"run_id":" R1 "}})"},
      {"vimo-dispatch", {"crafted", "R1"}, R"({"kind":"workflow.crafted","payload":{"run_id":"R1"}})"},
      {"vimo-dispatch", {"accept", "R1"}, R"({"kind":"workflow.accept","payload":{"note":null,"run_id":"R1"}})"},
      {"vimo-dispatch", {"accept", "R1", "--note", "go"},
       R"({"kind":"workflow.accept","payload":{"note":"go","run_id":"R1"}})"},
      {"vimo-dispatch", {"reject", "R1", "--reason", "too big"},
       R"({"kind":"workflow.reject","payload":{"reason":"too big","rebrief":null,"run_id":"R1"}})"},
      {"vimo-dispatch", {"reject", "--rebrief", "smaller", "R1", "--reason", "too big"},
       R"({"kind":"workflow.reject","payload":{"reason":"too big","rebrief":"smaller","run_id":"R1"}})"},
      {"vimo-dispatch", {"list"}, R"({"kind":"workflow.list","payload":{"kind":"dispatch","project":null,"state":null}})"},
      {"vimo-dispatch", {"list", "--project", "web", "--state", "running"},
       R"({"kind":"workflow.list","payload":{"kind":"dispatch","project":"web","state":"running"}})"},

      // A "." form would be taken in the daemon's directory: it is the caller's.
      {"vimo-dispatch", {"propose", "--project", " ./web", "--feature", "api", "--task", "t", "--coordinator-todo-id", "T"},
       R"({"kind":"workflow.propose","payload":{"coordinator_todo_id":"T","engine":"codex","feature":"api",)"
       R"("kind":"dispatch","label":null,"layout":"grid","mode":"sequential","project":")" + here + R"(/web","task":"t"}})"},
      {"vimo-dispatch", {"list", "--project", "."},
       R"({"kind":"workflow.list","payload":{"kind":"dispatch","project":")" + here + R"(","state":null}})"},

      {"vimo-eternal", {"propose", "--project", "web", "--feature", "f", "--task", "t", "--coordinator-todo-id", "T-2"},
       R"({"kind":"workflow.propose","payload":{"coordinator_todo_id":"T-2","engine":"codex","feature":"f",)"
       R"("kind":"eternal","label":null,"mode":"sprint","project":"web","task":"t"}})"},
      {"vimo-eternal", {"propose", "--project", "web", "--feature", "f", "--task", "t", "--coordinator-todo-id", "T-2",
                        "--mode", "Fast ", "--engine", " CODEX ", "--label", "L"},
       R"({"kind":"workflow.propose","payload":{"coordinator_todo_id":"T-2","engine":"codex","feature":"f",)"
       R"("kind":"eternal","label":"L","mode":"Fast ","project":"web","task":"t"}})"},
      {"vimo-eternal", {"status", "R2"}, R"({"kind":"workflow.status","payload":{"run_id":"R2"}})"},
      {"vimo-eternal", {"crafted", "R2"}, R"({"kind":"workflow.crafted","payload":{"run_id":"R2"}})"},
      {"vimo-eternal", {"accept", "R2"}, R"({"kind":"workflow.accept","payload":{"note":null,"run_id":"R2"}})"},
      {"vimo-eternal", {"reject", "R2", "--reason", "no"},
       R"({"kind":"workflow.reject","payload":{"reason":"no","rebrief":null,"run_id":"R2"}})"},
      {"vimo-eternal", {"stop", "R2"}, R"({"kind":"workflow.stop","payload":{"run_id":"R2"}})"},
      {"vimo-eternal", {"list", "--state", ""},
       R"({"kind":"workflow.list","payload":{"kind":"eternal","project":null,"state":""}})"},
  };
  FakeVimod fake(dir_.path(), {{"*", {{"data", Value::object()}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.args.front());
    // The runtime path is forced, so a desktop application announced on the machine cannot draw
    // the request away.
    const ProgramRun run = run_tool(c.program, c.args, fake.forced_env());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "{}\n");
    // Exactly one request may have been logged. Reading it also empties the log, so the next case
    // starts from nothing.
    EXPECT_EQ(fake.take_requests(), std::vector<std::string>{c.logged});
  }
}

// One scripted reply with the flags used to print it. The three expectations are compared in full,
// so text on the wrong stream fails as well.
struct PrintCase {
  std::string name;
  Value reply;  // the stand-in's scripted reply
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST_F(RuntimeRequests, RepliesPrintAsTheOutputFlagsSay) {
  // The members are given as state, then id, yet both expected forms have id first: output is
  // ordered by key.
  const Value data{{"run", {{"state", "drafting"}, {"id", "R1"}}}};
  const std::string compact = R"({"run":{"id":"R1","state":"drafting"}})" "\n";
  const std::string pretty = "{\n  \"run\": {\n    \"id\": \"R1\",\n    \"state\": \"drafting\"\n  }\n}\n";
  // --toon selects the compact form here and beats --human whichever comes first. Missing and null
  // data both print as {}. Only an error member makes the call fail: ok false without one still
  // prints the data and exits with 0.
  const std::vector<PrintCase> cases{
      {"compact by default", {{"data", data}}, {"status", "R1"}, 0, compact, ""},
      {"pretty with --human", {{"data", data}}, {"status", "R1", "--human"}, 0, pretty, ""},
      {"no toon form", {{"data", data}}, {"--toon", "status", "R1"}, 0, compact, ""},
      {"toon wins over human", {{"data", data}}, {"--human", "status", "--toon", "R1"}, 0, compact, ""},
      {"no data", Value::object(), {"status", "R1"}, 0, "{}\n", ""},
      {"null data", {{"data", nullptr}}, {"status", "R1", "--human"}, 0, "{}\n", ""},
      {"ok false without an error", {{"ok", false}, {"data", {{"a", 1}}}}, {"status", "R1"}, 0, "{\"a\":1}\n", ""},
      {"server error", {{"error", {{"code", "runtime_error"}, {"message", "no workflow run matches R1"}}}},
       {"status", "R1"}, 1, "", "server error [runtime_error]: no workflow run matches R1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vimo::testing::TempDir dir("vwp");
    FakeVimod fake(dir.path(), {{"workflow.status", c.reply}});
    const ProgramRun run = run_tool("vimo-eternal", c.args, fake.forced_env());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// A command line that must fail inside the tool, with the exit status and the stderr text
// expected.
struct RefusedCase {
  std::string program;
  std::vector<std::string> args;
  int status;
  std::string err;  // exact, or a prefix when it ends in "…"
};

TEST_F(RuntimeRequests, RefusedCommandLinesSendNothing) {
  // Shared by the first case only after the program's name is put in front; the "raw" case spells
  // out its own text.
  const std::string shell_refusal = R"("shell" is a terminal utility session kind, not a workflow AI provider)";
  // Status 2 marks what the argument parser rejects, and status 1 an engine rejected after
  // parsing, with the program's name in front. The refusal quotes " Claude" with its blank, though
  // names are trimmed for comparison. Options belong to a position: bootstrap takes --engine
  // before the action but --project only after it. With no arguments at all the help text goes to
  // stderr, while --human alone gives an error about the missing subcommand.
  const std::vector<RefusedCase> cases{
      {"vimo-dispatch", with(kProposeArgs, {"--engine", "shell"}), 1, "vimo-dispatch: " + shell_refusal + "\n"},
      {"vimo-eternal", {"propose", "--project", "p", "--feature", "f", "--task", "t", "--coordinator-todo-id", "c",
                        "--engine", " Claude"},
       1, "vimo-eternal: unsupported AI provider \" Claude\"; terminal Frelo supports codex\n"},
      {"vimo-dispatch", with(kProposeArgs, {"--type", "parallel"}), 2, "error: invalid value 'parallel' for…"},
      {"vimo-dispatch", with(kProposeArgs, {"--layout", "list"}), 2, "error: invalid value 'list' for…"},
      {"vimo-dispatch", {"propose", "--project", "p", "--feature", "f", "--task", "t"}, 2,
       "error: the following required arguments were not provided:\n  --coordinator-todo-id <COORDINATOR_TODO_ID>…"},
      {"vimo-dispatch", {"reject", "R1"}, 2,
       "error: the following required arguments were not provided:\n  --reason <REASON>…"},
      {"vimo-eternal", {"status"}, 2, "error: the following required arguments were not provided:\n  <RUN_ID>…"},
      {"vimo-dispatch", {"stop", "R1"}, 2, "error: unrecognized subcommand 'stop'…"},
      {"vimo-eternal", {"--human"}, 2, "error: 'vimo-eternal' requires a subcommand but one was not provided…"},
      {"vimo-bootstrap", {"--project", "web", "team"}, 2, "error: unexpected argument '--project' found…"},
      {"vimo-bootstrap", {"team"}, 2,
       "error: the following required arguments were not provided:\n  --project <PROJECT>…"},
      {"vimo-bootstrap", {"--engine", "raw", "knowledge", "--project", "web"}, 1,
       "vimo-bootstrap: \"raw\" is a terminal utility session kind, not a workflow AI provider\n"},
      {"vimo-bootstrap", {}, 2, "Coordinator-driven Vimo bootstrap actions.\n…"},
      {"vimo-dispatch", {}, 2, "Coordinator-driven Dispatch lifecycle CLI.\n…"},
      {"vimo-eternal", {}, 2, "Coordinator-driven Eternal lifecycle CLI.\n…"},
  };
  FakeVimod fake(dir_.path());
  for (const auto& c : cases) {
    // Several cases share a program, so the full argument list is needed to tell them apart.
    SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.args));
    const ProgramRun run = run_tool(c.program, c.args, fake.forced_env());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    // The mark takes more than one byte in UTF-8, so its size() is cut off rather than one
    // character.
    const std::string ellipsis = "…";
    if (c.err.ends_with(ellipsis)) {
      const std::string prefix = c.err.substr(0, c.err.size() - ellipsis.size());
      // If the output is shorter than the prefix, substr returns what there is and the comparison
      // fails without throwing.
      EXPECT_EQ(run.err.substr(0, prefix.size()), prefix) << run.err;
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    // With nothing logged the file may not exist. take_requests() then reads no lines, and
    // removing a missing file is not an error.
    EXPECT_EQ(fake.take_requests(), std::vector<std::string>{});
  }
}

TEST_F(RuntimeRequests, BootstrapLooksTheProjectUpInTheIndexBeforeSending) {
  // The reply lists spawn before action, so the expected text below also shows the sorting by key.
  FakeVimod fake(dir_.path(), {{"bootstrap.request", {{"data", {{"spawn", {{"ok", true}}}, {"action", "x"}}}}}});
  // FakeVimod only names the storage root. Without this the index file could not be opened for
  // writing.
  fs::create_directories(fake.store());
  // The index may hold a project as an object or as an array in the order id, name, root path,
  // creation time. One of each is used, so both forms must be understood.
  std::ofstream(fake.store() / "projects.json") << R"([
    {"id": "1", "name": "Alpha", "rootPath": "/src/alpha", "createdAt": "t"},
    ["2", "alphabet", "/src/alphabet", "t"]
  ])";
  const std::string pretty = "{\n  \"action\": \"x\",\n  \"spawn\": {\n    \"ok\": true\n  }\n}\n";
  // The tool runs in this directory and reports it when no project matches. It is made from a
  // resolved path, because the reported one has its symbolic links resolved.
  const fs::path caller = fs::canonical(dir_.path()) / "caller";
  fs::create_directories(caller);
  // "ALPHA" equals Alpha ignoring case, and "bet" occurs only in alphabet. "zeta" matches nothing
  // and falls back to the caller's directory. An empty query is part of any name, so the first
  // entry, /src/alpha, is taken. The project field keeps the query as typed, and only project_root
  // carries the result.
  const std::vector<RequestCase> cases{
      {"exact name, any case", {"team", "--project", "ALPHA"},
       R"({"kind":"bootstrap.request","payload":{"action":"team","engine":"codex","project":"ALPHA",)"
       R"("project_root":"/src/alpha"}})"},
      {"part of a name", {"--toon", "knowledge", "--project", "bet"},
       R"({"kind":"bootstrap.request","payload":{"action":"knowledge","engine":"codex","project":"bet",)"
       R"("project_root":"/src/alphabet"}})"},
      {"no match: the caller's directory", {"a2a", "--project", "zeta", "--human"},
       R"({"kind":"bootstrap.request","payload":{"action":"a2a","engine":"codex","project":"zeta","project_root":")" +
           caller.string() + R"("}})"},
      {"the index action", {"index", "--project", "alpha"},
       R"({"kind":"bootstrap.request","payload":{"action":"index","engine":"codex","project":"alpha",)"
       R"("project_root":"/src/alpha"}})"},
      {"empty query", {"--engine", " Codex ", "auto-mode", "--project", ""},
       R"({"kind":"bootstrap.request","payload":{"action":"auto-mode","engine":"codex","project":"",)"
       R"("project_root":"/src/alpha"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);  // the case's name
    // The last argument is the tool's working directory, which the "zeta" case depends on.
    const ProgramRun run = run_tool("vimo-bootstrap", c.args, fake.forced_env(), caller);
    EXPECT_EQ(run.status, 0) << run.err;
    // The same pretty text is expected for each case, including the one with --toon.
    EXPECT_EQ(run.out, pretty);
    EXPECT_EQ(fake.take_requests(), std::vector<std::string>{c.logged});
  }
  // Without an index, "alpha", which matched above, now gets the caller's directory, and the
  // request is still sent.
  fs::remove(fake.store() / "projects.json");
  run_tool("vimo-bootstrap", {"team", "--project", "alpha"}, fake.forced_env(), caller);
  EXPECT_EQ(fake.take_requests(),
            std::vector<std::string>{R"({"kind":"bootstrap.request","payload":{"action":"team","engine":"codex",)"
                                     R"("project":"alpha","project_root":")" + caller.string() + R"("}})"});
}

TEST_F(RuntimeRequests, HelpGoesToStdout) {
  FakeVimod fake(dir_.path());
  // Help can be asked for by flag, by the help subcommand or after a subcommand. Each form
  // succeeds and writes to stdout, unlike a call with no arguments.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"help", "propose"}, {"stop", "-h"}}) {
    const ProgramRun run = run_tool("vimo-eternal", args, fake.forced_env());
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  const ProgramRun stop_help = run_tool("vimo-eternal", {"help", "stop"}, fake.forced_env());
  // The sentence has 54 characters and the two newlines make 56, so the comparison ends just
  // before the usage text.
  EXPECT_EQ(stop_help.out.substr(0, 56), "Request the worker to stop at the next sprint boundary\n\n");
  // The log is read once, after all five runs, so a request from any of them would appear here.
  EXPECT_EQ(fake.take_requests(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vimo::cli::workflow_tools::testing
