// The workflow tools on the desktop application's control socket, read from the request log
// of fake-desktop: every command's kind and payload, the printing of replies in the three
// output modes, refusals, and the choice between the two back ends.
#include <sys/stat.h>

#include "workflow_tools/fake_desktop.hpp"
#include "workflow_tools/tools.hpp"

namespace vimo::cli::workflow_tools::testing {
namespace {

using json::Value;

// A name other than the first two falls through to the bootstrap tool, so another program added to
// the case tables needs its own branch here.
const Tool& tool_named(const std::string& program) {
  if (program == "vimo-dispatch") return dispatch_tool();
  if (program == "vimo-eternal") return eternal_tool();
  return bootstrap_tool();
}

// The options a plain `dispatch propose` is run with. It gives no brief, mode or type, so the
// first case below shows what the tool fills in: the task as brief, `grid` and `sequential`.
const std::vector<std::string> kProposeArgs{"propose", "--project", "web", "--feature", "api",
                                            "--task", "split it", "--coordinator-todo-id", "T-1"};

// Takes `args` by value, so extending the shared kProposeArgs leaves it unchanged for the next
// case. The extra words go last, after the subcommand and its options.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Both stand-ins in one temporary directory: requests that reach the daemon's side are
// logged by fake-vimod, so a test sees which back end each invocation chose.
class ControlRequests : public ::testing::Test {
 protected:
  void start(const Value& desktop_script) {
    desktop_ = std::make_unique<FakeDesktop>(ipc_base(), dir_.path() / "desktop.log", desktop_script);
  }
  fs::path ipc_base() const { return dir_.path() / "ipc"; }
  ProgramRun run(const std::string& program, const std::vector<std::string>& args, EnvChanges changes = {}) {
    EnvChanges env = daemon_.env();
    for (auto& [name, value] : changes) env[name] = value;
    return run_in_child(ipc_base(), tool_named(program), args, env);
  }

  vimo::testing::TempDir dir_{"vwc"};
  // Its reply differs from the one the desktop gives in the back-end test, so the tool's output
  // alone tells which side answered.
  FakeVimod daemon_{dir_.path(), {{"*", {{"data", {{"from", "daemon"}}}}}}};
  // Null until a test calls start(); each test does so before it reads the desktop's log.
  std::unique_ptr<FakeDesktop> desktop_;
};

struct RequestCase {
  std::string program;
  std::vector<std::string> args;
  // Compared as one string, so the order of the keys counts: request_id, kind, payload, with the
  // payload's own keys sorted. `<id>` stands where the request's id would be.
  std::string body;  // the request body as the application received it
};

TEST_F(ControlRequests, EveryCommandSendsItsKindAndPayload) {
  // Besides the kinds, the cases pin what is sent for odd input. `--label=` sends an empty label,
  // while no `--label` sends no key. For vimo-eternal " CODEX " becomes "codex", and without
  // `--engine` "codex" is sent too; dispatch and bootstrap accept the option but leave it out of
  // the payload. The project " Web " goes out with its blanks and capital.
  const std::vector<RequestCase> cases{
      {"vimo-dispatch", kProposeArgs,
       R"({"request_id":"<id>","kind":"dispatch.propose","payload":{"brief":"split it","coordinator_todo_id":"T-1",)"
       R"("dispatch_mode":"grid","execution_type":"sequential","feature":"api","project":"web","task":"split it"}})"},
      {"vimo-dispatch", with(kProposeArgs, {"--label=", "--engine", " CODEX ", "--type", "wave", "--layout", "kanban"}),
       R"({"request_id":"<id>","kind":"dispatch.propose","payload":{"brief":"split it","coordinator_todo_id":"T-1",)"
       R"("dispatch_mode":"kanban","execution_type":"wave","feature":"api","label":"","project":"web","task":"split it"}})"},
      {"vimo-dispatch", {"status", "R1"}, R"({"request_id":"<id>","kind":"dispatch.status","payload":{"run_id":"R1"}})"},
      {"vimo-dispatch", {"crafted", "R1"}, R"({"request_id":"<id>","kind":"dispatch.crafted","payload":{"run_id":"R1"}})"},
      {"vimo-dispatch", {"accept", "R1"}, R"({"request_id":"<id>","kind":"dispatch.accept","payload":{"run_id":"R1"}})"},
      {"vimo-dispatch", {"accept", "R1", "--note", "go"},
       R"({"request_id":"<id>","kind":"dispatch.accept","payload":{"note":"go","run_id":"R1"}})"},
      {"vimo-dispatch", {"reject", "R1", "--reason", "big"},
       R"({"request_id":"<id>","kind":"dispatch.reject","payload":{"reason":"big","run_id":"R1"}})"},
      {"vimo-dispatch", {"reject", "R1", "--reason", "big", "--rebrief", "smaller"},
       R"({"request_id":"<id>","kind":"dispatch.reject","payload":{"reason":"big","rebrief":"smaller","run_id":"R1"}})"},
      {"vimo-dispatch", {"list"}, R"({"request_id":"<id>","kind":"dispatch.list","payload":{}})"},
      {"vimo-dispatch", {"list", "--state", "running"},
       R"({"request_id":"<id>","kind":"dispatch.list","payload":{"state":"running"}})"},

      {"vimo-eternal", {"propose", "--project", "web", "--feature", "f", "--task", "t", "--coordinator-todo-id", "T-2"},
       R"({"request_id":"<id>","kind":"eternal.propose","payload":{"brief":"t","coordinator_todo_id":"T-2",)"
       R"("engine":"codex","feature":"f","mode":"sprint","project":"web","task":"t"}})"},
      {"vimo-eternal", {"propose", "--project", "web", "--feature", "f", "--task", "t", "--coordinator-todo-id", "T-2",
                        "--mode", "fast", "--engine", " CODEX ", "--label", "L"},
       R"({"request_id":"<id>","kind":"eternal.propose","payload":{"brief":"t","coordinator_todo_id":"T-2",)"
       R"("engine":"codex","feature":"f","label":"L","mode":"fast","project":"web","task":"t"}})"},
      {"vimo-eternal", {"accept", "R2"}, R"({"request_id":"<id>","kind":"eternal.accept","payload":{"run_id":"R2"}})"},
      {"vimo-eternal", {"reject", "R2", "--reason", "no"},
       R"({"request_id":"<id>","kind":"eternal.reject","payload":{"reason":"no","run_id":"R2"}})"},
      {"vimo-eternal", {"stop", "R2"}, R"({"request_id":"<id>","kind":"eternal.stop","payload":{"run_id":"R2"}})"},
      {"vimo-eternal", {"list", "--project", "web"},
       R"({"request_id":"<id>","kind":"eternal.list","payload":{"project":"web"}})"},

      {"vimo-bootstrap", {"a2a", "--project", " Web "},
       R"({"request_id":"<id>","kind":"bootstrap.a2a","payload":{"project":" Web "}})"},
      {"vimo-bootstrap", {"team", "--project", "web"},
       R"({"request_id":"<id>","kind":"bootstrap.team","payload":{"project":"web"}})"},
      {"vimo-bootstrap", {"--engine", "CODEX", "auto-mode", "--project", "web"},
       R"({"request_id":"<id>","kind":"bootstrap.auto-mode","payload":{"project":"web"}})"},
      {"vimo-bootstrap", {"knowledge", "--project", "web", "--engine", " codex"},
       R"({"request_id":"<id>","kind":"bootstrap.knowledge","payload":{"project":"web"}})"},
  };
  // One reply serves every kind. Its data is an empty object, which is why each run prints `{}`.
  start({{"*", {{"data", Value::object()}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.args));
    const ProgramRun got = run(c.program, c.args);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "{}\n");
    // Exactly one request per run, and it must be this case's. Taking the log also empties it, so
    // the next case does not see this one's request.
    EXPECT_EQ(desktop_->take_requests(), std::vector<std::string>{c.body});
  }
  EXPECT_EQ(daemon_.take_requests(), std::vector<std::string>{});
}

struct PrintCase {
  std::string name;
  Value reply;
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST_F(ControlRequests, RepliesAndRefusalsPrintAsTheFrameSays) {
  // The keys are given as b, a and expected as a, b in all three output modes.
  const Value data{{"b", 2}, {"a", "x y"}};
  // The code goes in brackets and `data.message` after it. The whole data follows on a second line
  // as compact JSON, even when `--toon` was asked for.
  const Value refusal{{"ok", false}, {"error", "bad_run"}, {"data", {{"message", "no run R1"}, {"run", "R1"}}}};
  // Absent and null data both print as an `ok` of true. In the cut reply the frame announces 10
  // bytes but carries the 2 of `{}`, so the tool meets the end of the stream while reading and
  // reports an i/o error. Every failure leaves standard output empty.
  const std::vector<PrintCase> cases{
      {"compact", {{"data", data}}, {"status", "R1"}, 0, "{\"a\":\"x y\",\"b\":2}\n", ""},
      {"pretty", {{"data", data}}, {"status", "R1", "--human"}, 0, "{\n  \"a\": \"x y\",\n  \"b\": 2\n}\n", ""},
      {"toon", {{"data", data}}, {"--toon", "status", "R1"}, 0, "a\tx y\nb\t2\n", ""},
      {"toon wins", {{"data", data}}, {"--human", "status", "R1", "--toon"}, 0, "a\tx y\nb\t2\n", ""},
      {"no data", Value::object(), {"status", "R1"}, 0, "{\"ok\":true}\n", ""},
      {"no data in toon", {{"data", nullptr}}, {"status", "R1", "--toon"}, 0, "ok\ttrue\n", ""},
      {"refusal with details", refusal, {"status", "R1", "--toon"}, 1, "",
       "server error [bad_run]: no run R1\n{\"message\":\"no run R1\",\"run\":\"R1\"}\n"},
      {"refusal without data", {{"ok", false}, {"error", "busy"}}, {"status", "R1"}, 1, "",
       "server error [busy]: (no message)\n"},
      {"refusal without code", {{"ok", false}, {"data", "later"}}, {"status", "R1"}, 1, "",
       "server error [unknown]: (no message)\n\"later\"\n"},
      {"cut reply", {{"length", 10}, {"body", "{}"}}, {"status", "R1"}, 1, "",
       "i/o error: failed to fill whole buffer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"dispatch.status", c.reply}});
    const ProgramRun got = run("vimo-dispatch", c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    desktop_.reset();
  }
  // A refusal or a cut reply is final: the tool does not try the daemon afterwards.
  EXPECT_EQ(daemon_.take_requests(), std::vector<std::string>{});
}

TEST_F(ControlRequests, BootstrapPrintsTheApplicationsReplyInTheOutputMode) {
  start({{"bootstrap.team", {{"data", {{"queued", true}}}}}});
  const ProgramRun got = run("vimo-bootstrap", {"--toon", "team", "--project", "web"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "queued\ttrue\n");
}

TEST_F(ControlRequests, ARefusedEngineReachesNeitherBackEnd) {
  // The application is up and would accept any request, so an empty log at the end shows that the
  // tool stopped before sending.
  start({{"*", {{"data", Value::object()}}}});
  const std::string shell = R"("shell" is a terminal utility session kind, not a workflow AI provider)";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"vimo-dispatch", with(kProposeArgs, {"--engine", "shell"})},
      {"vimo-eternal", {"propose", "--project", "p", "--feature", "f", "--task", "t", "--coordinator-todo-id", "c",
                        "--engine", "shell"}},
      {"vimo-bootstrap", {"--engine", "shell", "a2a", "--project", "web"}},
  };
  for (const auto& [program, args] : cases) {
    // The first environment would choose the control socket and the second the daemon, so each
    // tool's check is shown to come before either route is used.
    for (const EnvChanges& env : {EnvChanges{}, EnvChanges{{"VIMO_RUNTIME_ID", "forced"}}}) {
      const ProgramRun got = run(program, args, env);
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, program + ": " + shell + "\n");
    }
  }
  EXPECT_EQ(desktop_->take_requests(), std::vector<std::string>{});
  EXPECT_EQ(daemon_.take_requests(), std::vector<std::string>{});
}

// Which back end got the request: "control", "runtime", or the tool's stderr.
struct TransportCase {
  std::string name;
  EnvChanges env;
  std::function<void(const fs::path& ipc_base)> arrange;  // changes to the IPC base
  std::string expected;
};

TEST_F(ControlRequests, TheEnvironmentAndThePidFileChooseTheBackEnd) {
  const auto pid_file = [](const fs::path& base) { return base / "active-pid"; };
  const auto nothing = [](const fs::path&) {};
  // An empty VIMO_PROFILE counts as unset, but one of two blanks counts as set and forces the
  // daemon. With a pid file that names no running application the tool still commits to the
  // control socket and fails there instead of turning to the daemon; the path in its message is
  // the IPC base, a hyphen and the number from the file.
  const std::vector<TransportCase> cases{
      {"pid file present", {}, nothing, "control"},
      {"empty VIMO_PROFILE falls through", {{"VIMO_PROFILE", ""}, {"VIMO_RUNTIME_SOCKET", ""}}, nothing, "control"},
      {"VIMO_RUNTIME_ID forces the daemon", {{"VIMO_RUNTIME_ID", "x"}}, nothing, "runtime"},
      {"blank VIMO_PROFILE forces the daemon of profile cli", {{"VIMO_PROFILE", "  "}}, nothing, "runtime"},
      {"VIMO_RUNTIME_SOCKET forces the daemon", {{"VIMO_RUNTIME_SOCKET", (dir_.path() / "s/cli.sock").string()}},
       nothing, "runtime"},
      {"no pid file", {}, [&](const fs::path& b) { fs::rename(pid_file(b), b / "saved"); }, "runtime"},
      {"a link to the pid file", {},
       [&](const fs::path& b) {
         fs::rename(pid_file(b), b / "saved");
         fs::create_symlink(b / "saved", pid_file(b));
       },
       "control"},
      {"a dangling link", {},
       [&](const fs::path& b) {
         // The link itself exists but its target does not, and that counts as having no pid file.
         fs::rename(pid_file(b), b / "saved");
         fs::create_symlink(b / "gone", pid_file(b));
       },
       "runtime"},
      {"an IPC directory others may write to", {}, [](const fs::path& b) { ::chmod(b.c_str(), 0777); }, "runtime"},
      {"a pid file but no application", {},
       [&](const fs::path& b) { std::ofstream(pid_file(b)) << "4000000000\n"; },
       "Vimo is not running: socket missing at " + ipc_base().string() + "-4000000000/control.sock\n"},
  };
  start({{"*", {{"data", {{"from", "desktop"}}}}}});
  // Read before the first case alters the file, so that each case can be followed by a restore.
  const std::string saved_pid = read_text(ipc_base() / "active-pid");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(ipc_base());
    const ProgramRun got = run("vimo-eternal", {"status", "R1"}, c.env);
    // Starts as the error text, so a failing run is compared by its full message. A success with
    // some other output matches neither reply and fails the comparison below.
    std::string chose = got.err;
    if (got.status == 0 && got.out == "{\"from\":\"desktop\"}\n") chose = "control";
    if (got.status == 0 && got.out == "{\"from\":\"daemon\"}\n") chose = "runtime";
    EXPECT_EQ(chose, c.expected);
    // The logs must agree with the output: one request on the chosen side and none on the other.
    // When the tool fails, both must be empty.
    EXPECT_EQ(desktop_->take_requests().size(), chose == "control" ? 1u : 0u);
    EXPECT_EQ(daemon_.take_requests().size(), chose == "runtime" ? 1u : 0u);
    // Put the announcement back as fake-desktop wrote it.
    ::chmod(ipc_base().c_str(), 0700);
    // Removed before it is rewritten because it may be a symbolic link: opening it for writing
    // would follow the link, whereas remove() deletes the link itself.
    fs::remove(ipc_base() / "active-pid");
    // Most cases make no such file; remove() then just returns false.
    fs::remove(ipc_base() / "saved");
    // The temporary stream closes at the end of the statement, so the pid is on disk before the
    // next case starts.
    std::ofstream(ipc_base() / "active-pid") << saved_pid;
  }
}

}  // namespace
}  // namespace vimo::cli::workflow_tools::testing
