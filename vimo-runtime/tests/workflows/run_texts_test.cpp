// The run texts agents and clients read, compared byte for byte.
#include "workflows/run_texts.hpp"

#include <gtest/gtest.h>

#include "vimo/error.hpp"

namespace vimo::runtime::daemon::workflows {
namespace {

// Pins the exact wording of engine refusals, runtime plans, agent prompts and session names, along
// with the parsing of the values that go into them. Each test passes literals to plain functions
// and compares the result, with no daemon or files involved. engine_error() turns a refusal into
// its message, and the longer expected texts are put together from shared pieces, so a change of
// wording has to be made here too.
std::string engine_error(std::string_view given) {
  try {
    validate_workflow_engine(given);
  } catch (const Error& e) {
    return e.message();
  }
  return "(accepted)";
}

TEST(WorkflowEngine, AcceptsCodexInAnyCaseAndBlank) {
  // Blank text means the default engine, so it gives codex just as the spelled-out name does.
  for (const char* given : {"codex", " Codex ", "CODEX", "", "   "}) EXPECT_EQ(validate_workflow_engine(given), "codex");
}

TEST(WorkflowEngine, RefusalsQuoteTheTextInTheirOwnForm) {
  // The first two forms quote the text as sent, with its case and blanks, though matching ignores
  // both. The unknown form quotes it trimmed and lowercased, so " Gemini " appears as "gemini".
  const std::pair<const char*, const char*> cases[] = {
      {"Shell", "\"Shell\" is a terminal utility session kind, not a workflow AI provider"},
      {" raw", "\" raw\" is a terminal utility session kind, not a workflow AI provider"},
      {"Claude ", "unsupported AI provider \"Claude \"; terminal Frelo supports codex"},
      {"cowork", "unsupported AI provider \"cowork\"; terminal Frelo supports codex"},
      {" Gemini ", "unknown workflow engine \"gemini\"; terminal Frelo supports codex"},
  };
  for (const auto& [given, message] : cases) EXPECT_EQ(engine_error(given), message) << given;
}

TEST(WorkflowEngine, ExecutionTypeAndLayoutIgnoreCaseButNotBlanks) {
  EXPECT_EQ(parse_execution_type("WAVE"), "wave");
  // Not trimmed, so the leading blank makes this an unknown value, which falls back to sequential
  // without an error.
  EXPECT_EQ(parse_execution_type(" wave"), "sequential");
  EXPECT_EQ(parse_execution_type(std::nullopt), "sequential");
  EXPECT_EQ(parse_layout("Kanban"), "kanban");
  EXPECT_EQ(parse_layout("kanban "), "grid");
  EXPECT_EQ(parse_layout(std::nullopt), "grid");
  EXPECT_TRUE(is_dispatch_kind("dispatch"));
  EXPECT_FALSE(is_dispatch_kind("Dispatch"));
}

// The closing part of both kinds of plan, up to and including the last newline.
constexpr const char* kBehaviour =
    "Runtime behavior:\n"
    "- This run is owned by `vimod` for the active CLI profile.\n"
    "- Dispatch Wave accepts spawn every phase JSON under `.vimo/dispatch/runs/<run-id>/phases/` at once.\n"
    "- There are no watchdogs, hidden retries, or synthetic timeouts.\n";

TEST(RuntimePlan, OrdinaryKindHasOneModeLine) {
  // The fields are kind, feature, task, mode and layout. An absent mode is printed as "default",
  // and an absent layout adds no line.
  EXPECT_EQ(runtime_plan_markdown({"eternal", "login", "fix it\nwell", std::nullopt, std::nullopt}),
            std::string("# Vimo eternal Runtime Plan\n\nFeature: login\nMode: default\n\nTask:\nfix it\nwell\n\n") +
                kBehaviour);
  // An empty mode is not an absent one: it is printed as it is, leaving nothing after "Mode: ".
  EXPECT_NE(runtime_plan_markdown({"eternal", "f", "t", "", "x"}).find("\nMode: \n"), std::string::npos);
}

TEST(RuntimePlan, DispatchKindHasExecutionTypeAndLayout) {
  // For the dispatch kind the fourth field is printed as the execution type instead of the mode.
  EXPECT_EQ(runtime_plan_markdown({"dispatch", "api", "t", "wave", "kanban"}),
            std::string("# Vimo dispatch Runtime Plan\n\nFeature: api\nExecution type: wave\nLayout: kanban\n\n"
                        "Task:\nt\n\n") +
                kBehaviour);
}

TEST(ArchitectPrompt, OrdinaryKind) {
  // The project "/p" is passed in but leaves no trace in the prompt of an ordinary kind.
  EXPECT_EQ(architect_prompt({"eternal", "login", "fix it", std::nullopt, std::nullopt}, "R1", "/p"),
            "You are the Vimo eternal architect for run R1.\n\nFeature: login\nTask: fix it\n\n"
            "Produce a concise plan and then wait for acceptance. Do not spawn follow-up agents unless instructed.");
}

// The directory is a parameter because it occurs three times in the text and is all that differs
// between the two cases; the run id, feature and task are fixed to those of the test below.
std::string dispatch_prompt(const std::string& dir) {
  return "You are the Vimo Dispatch architect for run R1.\n\nFeature: api\nExecution type: sequential\n"
         "Layout: grid\nRun dir: " +
         dir + "\n\nTask:\nsplit it\n\nCreate a Dispatch plan and then wait for acceptance. Write " + dir +
         "/plan.json and one phase JSON per phase under " + dir +
         "/phases/ with fields id, order, title, skill, agent, engine, prompt, nextPhaseFile, and status.\n\n"
         "If execution type is sequential, phase 1 starts first and non-last phase prompts may hand off with "
         "vimo-deploy. If execution type is wave, every phase must be independent, must declare owned scope and "
         "out-of-scope areas in its prompt, must set nextPhaseFile to null, and must end with the lock-based Wave "
         "completion protocol that wakes this architect for review only once. Do not spawn phase workers yourself.";
}

TEST(ArchitectPrompt, DispatchKindNamesTheRunDirectory) {
  const RunTexts run{"dispatch", "api", "split it", "sequential", "grid"};
  // The project is joined with a slash without being normalised, so "/p/" gives "/p//.vimo".
  // Without a project the path stays relative.
  EXPECT_EQ(architect_prompt(run, "R1", "/p/"), dispatch_prompt("/p//.vimo/dispatch/runs/R1"));
  EXPECT_EQ(architect_prompt(run, "R1", std::nullopt), dispatch_prompt(".vimo/dispatch/runs/R1"));
}

TEST(WorkerPrompt, AcceptanceNoteOrNone) {
  const RunTexts run{"eternal", "login", "fix it", std::nullopt, std::nullopt};
  const std::string head = "You are the Vimo eternal worker for run R1.\n\nFeature: login\nTask: fix it\n\n";
  const std::string tail = "\n\nExecute the task, report progress visibly, and stop when done.";
  // Only an absent note reads "(none)"; an empty one leaves the rest of the line blank.
  EXPECT_EQ(worker_prompt(run, "R1", std::nullopt), head + "Acceptance note: (none)" + tail);
  EXPECT_EQ(worker_prompt(run, "R1", ""), head + "Acceptance note: " + tail);
  EXPECT_EQ(worker_prompt(run, "R1", "go"), head + "Acceptance note: go" + tail);
}

TEST(SessionNames, TitlesHoldTheFeature) {
  // Titles are spaced and hold the feature; agent names are hyphenated and hold only the kind and
  // the role.
  EXPECT_EQ(architect_title("eternal", "login"), "eternal architect login");
  EXPECT_EQ(architect_agent_name("eternal"), "eternal-architect");
  EXPECT_EQ(worker_title("dispatch", "api"), "dispatch worker api");
  EXPECT_EQ(worker_agent_name("dispatch"), "dispatch-worker");
}

}  // namespace
}  // namespace vimo::runtime::daemon::workflows
