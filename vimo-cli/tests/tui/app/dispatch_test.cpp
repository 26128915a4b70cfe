// "/dispatch": the option walk of "start", usage texts, the run-list lines, and the requests
// each sub-command sends to the recording fake daemon.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tui/app/fake_daemon.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/tui/app/commands.hpp"

namespace vimo::cli::tui::app::testing {

using namespace vimo::cli::tui::model;
namespace {

using Log = std::vector<std::string>;
using json::Value;

// Calls the dispatch command directly with the text that follows "/dispatch", so neither the slash
// parsing nor a drawn frame is involved.
class DispatchTest : public FakeDaemonTest {
 protected:
  DispatchTest() : app_(make_app()) {}

  std::string run(std::string_view rest) {
    try {
      return run_dispatch_command(*app_, rest);
    } catch (const Error& e) {
      return "ERR: " + e.message();
    }
  }
  // The payload of the one logged request of `kind`, its coordinator todo id checked and dropped.
  Value proposal() {
    const Log log = take_log();
    EXPECT_EQ(log.size(), 1u);
    // EXPECT_EQ records a failure but goes on, so this return keeps log[0] from being read when
    // the log is empty.
    if (log.size() != 1) return Value();
    Value v = json::parse(log[0]);
    EXPECT_EQ(v["kind"], "workflow.propose");
    Value p = v["payload"];
    const std::string todo = p.value("coordinator_todo_id", "");
    EXPECT_EQ(todo.rfind("tui-", 0), 0u) << todo;
    // "tui-" takes four characters, so at least 16 digits must follow it.
    EXPECT_GT(todo.size(), 4u + 15u) << todo;
    EXPECT_EQ(todo.find_first_not_of("0123456789", 4), std::string::npos) << todo;
    // The id is checked by its form only; with it removed, the rest of the payload can be compared
    // with fixed JSON.
    p.erase("coordinator_todo_id");
    return p;
  }

  std::unique_ptr<TuiApp> app_;
};

TEST_F(DispatchTest, UsageTextsSendNothing) {
  start_daemon("");
  // "start --type wave --layout kanban" has only options, which leaves an empty brief and so the
  // usage text. "reject run-1 because --reason" has the flag but nothing after it, and a reason is
  // required. Sub-commands respect case, so "Start x" counts as unknown.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Usage: /dispatch start|list|status|crafted|accept|reject"},
      {"stop", "Usage: /dispatch start|list|status|crafted|accept|reject"},
      {"Start x", "Usage: /dispatch start|list|status|crafted|accept|reject"},
      {"start", "Usage: /dispatch start --type wave --layout grid <brief>"},
      {"start --type wave", "Usage: /dispatch start --type wave --layout grid <brief>"},
      {"start --type wave --layout kanban", "Usage: /dispatch start --type wave --layout grid <brief>"},
      {"status", "Usage: /dispatch status <run_id>"},
      {"crafted", "Usage: /dispatch crafted <run_id>"},
      {"accept", "Usage: /dispatch accept <run_id>"},
      {"reject", "Usage: /dispatch reject <run_id> --reason <text>"},
      {"reject run-1", "Usage: /dispatch reject <run_id> --reason <text>"},
      {"reject run-1 because --reason", "Usage: /dispatch reject <run_id> --reason <text>"},
  };
  for (const auto& [rest, status] : cases) EXPECT_EQ(run(rest), status) << rest;
  EXPECT_EQ(take_log(), Log{});
}

TEST_F(DispatchTest, StartOptionsAndPayload) {
  start_daemon(R"({"workflow.propose": {"data": {"run": {"id": "run-0123456789", "state": "drafting"}}}})");
  app_->active_project_root = "/p/app";
  // Option values are accepted in any case and sent in lower case: WAVE becomes wave. The active
  // project is used although no project list is loaded.
  EXPECT_EQ(run("start --type WAVE --layout Kanban fix the login"), "Dispatch proposed run-0123");
  EXPECT_EQ(proposal(), json::parse(R"({"kind": "dispatch", "project": "/p/app", "feature": "fix the login",
      "task": "fix the login", "mode": "wave", "layout": "kanban", "engine": "codex", "label": "fix the login"})"));

  // Options stand anywhere, a later one wins, unknown values fall back, a final option is brief.
  app_->active_project_root.reset();
  // With no active project the highlighted one is used: index 1 is the second entry, hence /p/b
  // below.
  app_->projects = {{"p1", "a", "/p/a"}, {"p2", "b", "/p/b"}};
  app_->project_selected = 1;
  app_->settings.default_engine = 0;
  // Here wave is replaced by parallel, which is unknown and gives sequential, and tiles gives
  // grid. The last --layout has no value after it, so it joins "ship it" as plain text.
  EXPECT_EQ(run("start --type wave ship it --type parallel --layout tiles --layout"), "Dispatch proposed run-0123");
  Value p = proposal();
  EXPECT_EQ(p["mode"], "sequential");
  EXPECT_EQ(p["layout"], "grid");
  EXPECT_EQ(p["task"], "ship it --layout");
  EXPECT_EQ(p["project"], "/p/b");
  EXPECT_EQ(p["engine"], "shell");

  // A long brief: feature and label are its first 60 characters; without projects the
  // project is the console's working directory.
  app_->projects.clear();
  // The first character takes two bytes in UTF-8, so the brief has 80 characters in 81 bytes. The
  // cut counts characters: 60 of them are that one and 59 b's, where a cut at 60 bytes would leave
  // only 58.
  const std::string brief = "é" + std::string(79, 'b');
  EXPECT_EQ(run("start " + brief), "Dispatch proposed run-0123");
  p = proposal();
  EXPECT_EQ(p["task"], brief);
  EXPECT_EQ(p["feature"], "é" + std::string(59, 'b'));
  EXPECT_EQ(p["label"], p["feature"]);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(p["project"], std::string(cwd));
}

TEST_F(DispatchTest, RunListLines) {
  start_daemon(R"({"workflow.list": [
      {"data": {"runs": [
          {"id": "run-0123456789", "state": "dispatching", "mode": "wave", "layout": "kanban", "feature": "Fix login"},
          {"id": 7, "state": null, "feature": "Crème brûlée"},
          {"id": "r2", "state": "a-very-long-state", "mode": "sequential", "layout": "grid"}]}},
      {"data": {"runs": []}},
      {}]})");
  // State, mode and layout are padded to 12, 10 and 6 characters, each followed by a space; the id
  // is cut to eight but not padded. The id 7 is no string and shows as empty, and a null state
  // reads as drafting. A missing mode, layout or feature reads as sequential, grid or Untitled. A
  // state longer than its column is not cut and pushes the rest to the right.
  EXPECT_EQ(run("list"),
            "run-0123  dispatching  wave       kanban Fix login\n"
            "  drafting     sequential grid   Crème brûlée\n"
            "r2  a-very-long-state sequential grid   Untitled");
  EXPECT_EQ(run("list"), "No Dispatch runs.");
  // The third reply carries no data at all and must read the same as an empty list.
  EXPECT_EQ(run("list"), "No Dispatch runs.");
  EXPECT_EQ(take_log(), Log(3, R"({"kind":"workflow.list","payload":{"kind":"dispatch"}})"));
}

TEST_F(DispatchTest, StatusCraftedAcceptReject) {
  start_daemon(R"({"workflow.status": [{"data": {"run": {"state": "drafting", "id": "r1"}}}, {}],
                   "workflow.crafted": [{"data": {"run_id": "r1", "crafted": "1. plan\n2. build"}}, {"data": {}}],
                   "workflow.accept": [{"data": {"run": {"id": "run-abcdefghij"}}}, {"data": {"run_id": "short"}}],
                   "workflow.reject": {"data": {"run": {"id": "ignored"}}}})");
  struct Case {
    std::string rest;
    std::string status;
    std::string log;
  };
  // The first word after the sub-command is the run id even when it looks like a flag, so
  // "--reason --reason why" rejects a run called "--reason". Words between the id and the flag are
  // dropped. Accept shows the id from the reply, while reject shows the one that was asked for,
  // which is why "ignored" never appears. Status prints the data as indented JSON with its keys
  // sorted, and a reply without data prints as {}.
  const std::vector<Case> cases = {
      {"status r1", "{\n  \"run\": {\n    \"id\": \"r1\",\n    \"state\": \"drafting\"\n  }\n}",
       R"({"kind":"workflow.status","payload":{"run_id":"r1"}})"},
      {"status r1", "{}", R"({"kind":"workflow.status","payload":{"run_id":"r1"}})"},
      {"crafted r1 extra", "1. plan\n2. build", R"({"kind":"workflow.crafted","payload":{"run_id":"r1"}})"},
      {"crafted r1", "", R"({"kind":"workflow.crafted","payload":{"run_id":"r1"}})"},
      {"accept r1 go  ahead now", "Dispatch accepted run-abcd",
       R"({"kind":"workflow.accept","payload":{"note":"go ahead now","run_id":"r1"}})"},
      {"accept r1", "Dispatch accepted short", R"({"kind":"workflow.accept","payload":{"note":null,"run_id":"r1"}})"},
      {"reject run-0123456789 dropped --reason too   big", "Dispatch rejected run-0123",
       R"({"kind":"workflow.reject","payload":{"reason":"too big","run_id":"run-0123456789"}})"},
      {"reject --reason --reason why", "Dispatch rejected --reason",
       R"({"kind":"workflow.reject","payload":{"reason":"why","run_id":"--reason"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.rest), c.status) << c.rest;
    EXPECT_EQ(take_log(), Log{c.log}) << c.rest;
  }
}

TEST_F(DispatchTest, RunCommandsTakeAUniquePrefixOfTheRunList) {
  start_daemon(R"({"workflow.status": {"data": {}}, "workflow.crafted": {"data": {"crafted": "plan"}},
                   "workflow.accept": {"data": {}}, "workflow.reject": {"data": {}}})");
  // The id is taken by value and used twice: with a prefix as the row's id, and plain as the
  // target that is sent to the daemon.
  auto run_row = [](std::string id, RowKind kind) {
    TuiRow r;
    r.id = "workflow:" + id;
    r.target = id;
    r.kind = kind;
    return r;
  };
  // The first two ids share their first eight characters, so the short form the console shows
  // cannot tell them apart. The last row is of another kind and must not be matched.
  app_->state.rows = {run_row("0a1b2c3d-1111-4000-8000-000000000001", RowKind::Dispatch),
                      run_row("0a1b2c3d-2222-4000-8000-000000000002", RowKind::Dispatch),
                      run_row("5e6f7a8b-3333-4000-8000-000000000003", RowKind::Dispatch),
                      run_row("99eeaabb-4444-4000-8000-000000000004", RowKind::Eternal)};
  struct Case {
    std::string rest;
    std::string status;
    Log log;
  };
  // "5e6f" begins one Dispatch run and is sent as its full id. "0a1b2c3d" begins two, so the
  // command names both and sends nothing, while the full id still picks one of them. "99eeaabb"
  // begins only the Eternal row and goes out unchanged, like "zz".
  const std::vector<Case> cases = {
      {"status 5e6f7a8b", "{}",
       {R"({"kind":"workflow.status","payload":{"run_id":"5e6f7a8b-3333-4000-8000-000000000003"}})"}},
      {"crafted 5e6f", "plan",
       {R"({"kind":"workflow.crafted","payload":{"run_id":"5e6f7a8b-3333-4000-8000-000000000003"}})"}},
      {"status 0a1b2c3d-2222-4000-8000-000000000002", "{}",
       {R"({"kind":"workflow.status","payload":{"run_id":"0a1b2c3d-2222-4000-8000-000000000002"}})"}},
      // The short id the console shows is taken back by every command that names a run.
      {"accept 5e6f7a8b go", "Dispatch accepted run",
       {R"({"kind":"workflow.accept","payload":{"note":"go","run_id":"5e6f7a8b-3333-4000-8000-000000000003"}})"}},
      {"reject 5e6f7a8b --reason x", "Dispatch rejected 5e6f7a8b",
       {R"({"kind":"workflow.reject","payload":{"reason":"x","run_id":"5e6f7a8b-3333-4000-8000-000000000003"}})"}},
      {"status 0a1b2c3d",
       "ERR: Run id 0a1b2c3d matches 2 Dispatch runs: 0a1b2c3d-1111-4000-8000-000000000001, "
       "0a1b2c3d-2222-4000-8000-000000000002.",
       {}},
      {"reject 0a1b --reason x",
       "ERR: Run id 0a1b matches 2 Dispatch runs: 0a1b2c3d-1111-4000-8000-000000000001, "
       "0a1b2c3d-2222-4000-8000-000000000002.",
       {}},
      // Only Dispatch runs count; an id no run begins with is the daemon's to refuse.
      {"status 99eeaabb", "{}", {R"({"kind":"workflow.status","payload":{"run_id":"99eeaabb"}})"}},
      {"status zz", "{}", {R"({"kind":"workflow.status","payload":{"run_id":"zz"}})"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.rest), c.status) << c.rest;
    EXPECT_EQ(take_log(), c.log) << c.rest;
  }
}

// With no rows loaded the id goes out as typed, and the daemon's refusal comes back with its code
// and message.
TEST_F(DispatchTest, RefusalIsTheClientError) {
  start_daemon(R"({"workflow.status": {"error": {"code": "runtime_error", "message": "no workflow run matches zz"}}})");
  EXPECT_EQ(run("status zz"), "ERR: server error [runtime_error]: no workflow run matches zz");
}

TEST(DispatchIds, ResponseRunIdAndReason) {
  EXPECT_EQ(response_run_id(json::parse(R"({"run": {"id": "0123456789"}})")), "01234567");
  // A run id that is there but is no string gives the fallback word "run" and does not turn to
  // run_id; only a missing one does, as the next line shows.
  EXPECT_EQ(response_run_id(json::parse(R"({"run": {"id": 5}, "run_id": "abc"})")), "run");
  EXPECT_EQ(response_run_id(json::parse(R"({"run": {}, "run_id": "abc"})")), "abc");
  EXPECT_EQ(response_run_id(Value()), "run");
  EXPECT_EQ(reason_after_flag({"a", "--reason", "b", "c"}), "b c");
  // A flag with nothing after it and no flag at all both give an empty reason, so a caller cannot
  // tell the two apart.
  EXPECT_EQ(reason_after_flag({"a", "--reason"}), "");
  EXPECT_EQ(reason_after_flag({"a"}), "");
}

}  // namespace
}  // namespace vimo::cli::tui::app::testing
