// Eternal-style workflow runs over the real socket, with the codex stand-in as the agent.
#include "vimo/uuid.hpp"
#include "workflows/run_texts.hpp"
#include "workflows/workflow_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using json::Value;
namespace wf = workflows;

TEST_F(WorkflowTest, EternalRunFromProposalToStop) {
  const std::string project = project_.string();
  // Holds the values of the request below after trimming, with "fast" as the mode. The expected
  // plan and prompts are built from it, so their wording is pinned only in the run texts tests.
  const wf::RunTexts texts{"eternal", "login", "fix the\nlogin form", "fast", std::nullopt};
  // The blanks around the kind and engine and the capital in " Codex " are deliberate: the run
  // must come back with "eternal" and "codex".
  const Value proposed = run_of(call("workflow.propose", {{"kind", " eternal "},
                                                          {"feature", "login"},
                                                          {"task", "fix the\nlogin form"},
                                                          {"engine", " Codex "},
                                                          {"project", project},
                                                          {"mode", "fast"},
                                                          {"label", "L-1"}}));
  const std::string run_id = proposed.at("id");
  const std::string plan = wf::runtime_plan_markdown(texts);
  EXPECT_TRUE(uuid::is_hyphenated_lower(run_id));
  EXPECT_EQ(proposed.at("state"), "drafting");
  EXPECT_EQ(proposed.at("kind"), "eternal");
  EXPECT_EQ(proposed.at("engine"), "codex");
  EXPECT_EQ(proposed.at("project"), project);
  EXPECT_EQ(proposed.at("label"), "L-1");
  EXPECT_EQ(proposed.at("layout"), nullptr);
  EXPECT_EQ(proposed.at("crafted"), plan);
  ASSERT_TRUE(proposed.at("architect_session_id").is_string());
  const std::string architect_id = proposed.at("architect_session_id");
  EXPECT_EQ(proposed.at("worker_session_id"), nullptr);
  EXPECT_FALSE(fs::exists(project_ / ".vimo"));  // only dispatch runs get a run directory

  const CodexCall architect = codex_call(architect_id);
  // The whole prompt, line breaks included, has to arrive as the one and only argument.
  EXPECT_EQ(architect.args, std::vector<std::string>{wf::architect_prompt(texts, run_id, project)});
  EXPECT_EQ(architect.env.at("VIMO_AGENT_NAME"), "eternal-architect");
  EXPECT_EQ(architect.env.at("VIMO_PROJECT_ROOT"), project);
  EXPECT_EQ(architect.env.count("VIMO_DISPATCH_RUN_ID"), 0u);
  EXPECT_EQ(architect.cwd, fs::canonical(project_).string());
  EXPECT_EQ(store().get_session(architect_id)->title, "eternal architect login");

  // The run id is trimmed before the lookup, and the reply holds the trimmed form.
  EXPECT_EQ(call("workflow.crafted", {{"run_id", " " + run_id + " "}}),
            (Value{{"run_id", run_id}, {"crafted", plan}}));

  const Value accepted = run_of(call("workflow.accept", {{"run_id", run_id}, {"note", "ship it"}}));
  EXPECT_EQ(accepted.at("state"), "running");
  EXPECT_EQ(accepted.at("note"), "ship it");
  ASSERT_TRUE(accepted.at("worker_session_id").is_string());
  const std::string worker_id = accepted.at("worker_session_id");
  const CodexCall worker = codex_call(worker_id);
  EXPECT_EQ(worker.args, std::vector<std::string>{wf::worker_prompt(texts, run_id, "ship it")});
  EXPECT_EQ(worker.env.at("VIMO_AGENT_NAME"), "eternal-worker");
  EXPECT_EQ(store().get_session(worker_id)->title, "eternal worker login");

  // The status must equal the record that the acceptance returned, field for field.
  EXPECT_EQ(call("workflow.status", {{"run_id", run_id}}), (Value{{"run", accepted}}));

  const Value stopped = run_of(call("workflow.stop", {{"run_id", run_id}}));
  EXPECT_EQ(stopped.at("state"), "stopped");
  // Stopping ends the worker but keeps its id on the run.
  EXPECT_EQ(stopped.at("worker_session_id"), worker_id);
  EXPECT_EQ(session_status(worker_id), "stopped");
  EXPECT_EQ(session_status(architect_id), "running");  // the architect is left alone

  // Three events for five requests: reading the plan and the status leaves none about the run.
  const auto events = events_about(run_id);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "workflow.proposed");
  EXPECT_EQ(events[0].message, "workflow proposed");
  EXPECT_EQ(events[0].payload, (Value{{"feature", "login"}, {"kind", "eternal"}, {"layout", nullptr}, {"mode", "fast"}}));
  EXPECT_EQ(events[1].kind, "workflow.accepted");
  EXPECT_EQ(events[1].message, "workflow accepted");
  EXPECT_EQ(events[1].payload, (Value{{"worker_session_id", worker_id}}));
  EXPECT_EQ(events[2].kind, "workflow.stopped");
  EXPECT_EQ(events[2].message, "workflow stopped");
  EXPECT_EQ(events[2].payload, nullptr);
}

// A second acceptance while the worker runs starts no second worker; once it has ended the
// next one does, and the first stays on record beside it.
TEST_F(WorkflowTest, ASecondWorkerStartsOnlyOnceTheFirstHasEnded) {
  const std::string run_id =
      run_of(call("workflow.propose", {{"kind", "eternal"}, {"feature", "login"}, {"task", "t"}})).at("id");
  const std::string first = run_of(call("workflow.accept", {{"run_id", run_id}})).at("worker_session_id");
  // Makes sure the first worker has really started, so that the next acceptance meets a live one.
  codex_call(first);
  EXPECT_EQ(run_of(call("workflow.accept", {{"run_id", run_id}})).at("worker_session_id"), first);
  // The repeated acceptance succeeds but records no event of its own.
  EXPECT_EQ(events_of("workflow.accepted", run_id).size(), 1u);

  call("workflow.stop", {{"run_id", run_id}});
  // A stopped run can be accepted again and goes back to running.
  const Value again = run_of(call("workflow.accept", {{"run_id", run_id}}));
  EXPECT_EQ(again.at("state"), "running");
  const std::string workers = again.at("worker_session_id");
  // Worker ids are joined by commas, oldest first. If the first id were "a1" and the field
  // "a1,b2", the prefix checked here would be "a1," and the rest, "b2", the second worker.
  ASSERT_EQ(workers.substr(0, first.size() + 1), first + ",");
  const std::string second = workers.substr(first.size() + 1);
  EXPECT_EQ(session_status(second), "running");
  // The event names only the new worker, not the joined list.
  EXPECT_EQ(events_of("workflow.accepted", run_id).back().payload, (Value{{"worker_session_id", second}}));
  call("workflow.stop", {{"run_id", run_id}});
  EXPECT_EQ(session_status(second), "stopped");
}

TEST_F(WorkflowTest, RejectWithAnEmptyRebriefEmptiesThePlan) {
  const std::string run_id =
      run_of(call("workflow.propose", {{"kind", "eternal"}, {"feature", "f"}, {"task", "t"}})).at("id");
  // An empty rebrief counts as given and replaces the crafted plan, while the reason is stored
  // trimmed.
  const Value rejected =
      run_of(call("workflow.reject", {{"run_id", run_id}, {"reason", " too big "}, {"rebrief", ""}}));
  EXPECT_EQ(rejected.at("state"), "rejected");
  EXPECT_EQ(rejected.at("reason"), "too big");
  EXPECT_EQ(rejected.at("crafted"), "");
  EXPECT_EQ(call("workflow.crafted", {{"run_id", run_id}}).at("crafted"), "");
  const auto events = events_about(run_id);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, "workflow.rejected");
  EXPECT_EQ(events[1].message, "workflow rejected");
  EXPECT_EQ(events[1].payload, (Value{{"reason", "too big"}}));

  // States and kinds are compared exactly.
  EXPECT_EQ(call("workflow.list", {{"kind", "eternal"}, {"state", "rejected"}}).at("runs").size(), 1u);
  EXPECT_EQ(call("workflow.list", {{"kind", "eternal"}, {"state", "Rejected"}}).at("runs").size(), 0u);
  // The run was proposed without a project, so a project filter leaves it out.
  EXPECT_EQ(call("workflow.list", {{"kind", "eternal"}, {"project", "x"}}).at("runs").size(), 0u);
  EXPECT_EQ(call("workflow.list", {{"kind", "Eternal"}}).at("runs").size(), 0u);
}

TEST_F(WorkflowTest, RefusalsChangeNoRunAndStartNoSession) {
  // A valid run comes first, so that there is a record, a session and events which a refused
  // request could disturb.
  const Value before =
      run_of(call("workflow.propose", {{"kind", "eternal"}, {"feature", "f"}, {"task", "t"}}));
  const size_t sessions_before = store().list_sessions().size();
  const size_t events_before = store().list_events(1000).size();
  const Value base{{"kind", "eternal"}, {"feature", "f"}, {"task", "t"}};
  // Changes one key in a copy of the valid payload, so each case built with it has a single fault
  // and base stays as it is.
  auto with = [&](const char* key, Value value) {
    Value p = base;
    p[key] = std::move(value);
    return p;
  };
  // A payload that is not an object, a number in place of text and a blank string are all reported
  // as a missing field. Ids are trimmed and quotes in them escaped in the message. The reject case
  // without a reason shows that fields are checked before the run is looked up, since "nope"
  // matches no run either.
  const std::vector<std::tuple<std::string, Value, std::string>> cases{
      {"workflow.propose", Value::array({"eternal", "f", "t"}), "missing required string field \"kind\""},
      {"workflow.propose", {{"kind", "eternal"}, {"task", "t"}}, "missing required string field \"feature\""},
      {"workflow.propose", with("task", " \n"), "missing required string field \"task\""},
      {"workflow.propose", with("kind", 7), "missing required string field \"kind\""},
      {"workflow.propose", with("engine", "Shell"),
       "\"Shell\" is a terminal utility session kind, not a workflow AI provider"},
      {"workflow.propose", with("engine", "claude"), "unsupported AI provider \"claude\"; terminal Frelo supports codex"},
      {"workflow.propose", with("engine", " Gemini"),
       "unknown workflow engine \"gemini\"; terminal Frelo supports codex"},
      {"workflow.crafted", {{"run_id", " nope "}}, "no workflow run matches \"nope\""},
      {"workflow.status", Value::object(), "missing required string field \"run_id\""},
      {"workflow.status", {{"run_id", "nope"}}, "no workflow run matches \"nope\""},
      {"workflow.accept", {{"run_id", "nope"}, {"note", "n"}}, "no workflow run matches \"nope\""},
      {"workflow.reject", {{"run_id", "nope"}}, "missing required string field \"reason\""},
      {"workflow.reject", {{"run_id", "nope"}, {"reason", "r"}}, "no workflow run matches \"nope\""},
      {"workflow.stop", {{"run_id", "no\"pe"}}, "no workflow run matches \"no\\\"pe\""},
      {"workflow.list", {{"state", "running"}}, "missing required string field \"kind\""},
  };
  for (const auto& [kind, payload, message] : cases)
    EXPECT_EQ(refusal(kind, payload), message) << kind << " " << payload.dump();

  // Compares whole records and then the counts taken before the loop, so a partly applied request
  // would show up.
  EXPECT_EQ(call("workflow.status", {{"run_id", before.at("id")}}).at("run"), before);
  EXPECT_EQ(call("workflow.list", {{"kind", "eternal"}}).at("runs"), Value::array({before}));
  EXPECT_EQ(store().list_sessions().size(), sessions_before);
  EXPECT_EQ(store().list_events(1000).size(), events_before);
}

TEST_F(WorkflowTest, AnUnmatchedProjectFallsBackToTheActiveOneButIsStoredAsSent) {
  // The project and its active mark go into the store before the proposal, because the architect's
  // environment is expected to take its project from there.
  const auto project = store().upsert_project("proj", project_.string());
  store().set_meta("active_project_id", project.id);
  const Value run =
      run_of(call("workflow.propose", {{"kind", "eternal"}, {"feature", "f"}, {"task", "t"}, {"project", "nomatch"}}));
  EXPECT_EQ(run.at("project"), "nomatch");
  // The run keeps "nomatch", while the agent is given the id and root of the active project.
  const CodexCall architect = codex_call(run.at("architect_session_id"));
  EXPECT_EQ(architect.env.at("VIMO_PROJECT_ID"), project.id);
  EXPECT_EQ(architect.env.at("VIMO_PROJECT_ROOT"), project_.string());
}

TEST_F(WorkflowTest, AFailedArchitectSpawnLeavesTheRunDraftingWithoutAnEvent) {
  // One exec argument is limited to 128 KiB on Linux, and the prompt holds the whole task.
  const std::string task(200 * 1024, 'x');
  // Only the fact of a refusal is checked, not its wording; refusal() gives "(ok)" for a request
  // that succeeded.
  EXPECT_NE(refusal("workflow.propose", {{"kind", "eternal"}, {"feature", "f"}, {"task", task}}), "(ok)");
  const Value runs = call("workflow.list", {{"kind", "eternal"}}).at("runs");
  // The run is still listed after the refusal, without an architect, so a failed spawn does not
  // take back the proposal.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at("state"), "drafting");
  EXPECT_EQ(runs[0].at("architect_session_id"), nullptr);
  EXPECT_TRUE(events_about(runs[0].at("id")).empty());
}

// The architect of a run whose project root is missing fails as any spawn there would.
TEST_F(WorkflowTest, AProjectRootThatIsMissingFailsTheArchitectSpawn) {
  // A path under the test's own root that is never created.
  const fs::path missing = root_ / "no-such-project";
  EXPECT_EQ(refusal("workflow.propose", {{"kind", "eternal"}, {"feature", "f"}, {"task", "t"}, {"project", missing.string()}}),
            "working directory " + missing.string() + " is not a directory");
  const Value runs = call("workflow.list", {{"kind", "eternal"}}).at("runs");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at("architect_session_id"), nullptr);
  // The directory is refused without leaving a session in the list, although the run itself stays.
  EXPECT_EQ(call("session.list").at("sessions"), Value::array());
  // The failed spawn must not create the directory either.
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
