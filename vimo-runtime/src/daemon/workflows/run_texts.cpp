// Texts of workflow runs, byte for byte what agents and clients read.
#include "workflows/run_texts.hpp"

#include <fmt/format.h>

#include <vector>

#include "vimo/error.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon::workflows {

namespace {

// The word must be given in lower case, since only the value is lowered. An absent value matches
// no word.
bool equals_ascii_nocase(const std::optional<std::string>& value, std::string_view word) {
  return value && text::ascii_lower(*value) == word;
}

// The line feed goes before every line but the first, chosen by index and not by whether the
// output is empty. An empty entry therefore becomes a blank line: {"a", "", "b"} gives "a", a
// blank line, then "b".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The run directory as the architect is told it: plain concatenation, relative without a root.
std::string run_dir_text(std::string_view run_id, const std::optional<std::string>& project_root) {
  // Root "/p" and run "r1" give "/p/.vimo/dispatch/runs/r1". A root that is present but empty
  // still takes this branch, and the path then starts with a slash.
  if (project_root) return *project_root + "/.vimo/dispatch/runs/" + std::string(run_id);
  return ".vimo/dispatch/runs/" + std::string(run_id);
}

// Mode and layout pass through their parsers, so the prompt names the value in effect: an absent
// mode is told as "sequential", an absent layout as "grid". The directory is worked out once, so
// the "Run dir" line and the paths for plan.json and the phases cannot differ. The entries reach
// the agent in the order listed, with empty ones as paragraph breaks.
std::string dispatch_architect_prompt(const RunTexts& run, std::string_view run_id,
                                      const std::optional<std::string>& project_root) {
  const std::string dir = run_dir_text(run_id, project_root);
  return join_lines({
      fmt::format("You are the Vimo Dispatch architect for run {}.", run_id),
      "",
      fmt::format("Feature: {}", run.feature),
      fmt::format("Execution type: {}", parse_execution_type(run.mode)),
      fmt::format("Layout: {}", parse_layout(run.layout)),
      fmt::format("Run dir: {}", dir),
      "",
      "Task:",
      run.task,
      "",
      fmt::format("Create a Dispatch plan and then wait for acceptance. Write {0}/plan.json and one phase JSON per "
                  "phase under {0}/phases/ with fields id, order, title, skill, agent, engine, prompt, "
                  "nextPhaseFile, and status.",
                  dir),
      "",
      "If execution type is sequential, phase 1 starts first and non-last phase prompts may hand off with "
      "vimo-deploy. If execution type is wave, every phase must be independent, must declare owned scope and "
      "out-of-scope areas in its prompt, must set nextPhaseFile to null, and must end with the lock-based Wave "
      "completion protocol that wakes this architect for review only once. Do not spawn phase workers yourself.",
  });
}

}  // namespace

// Matching uses the trimmed, lowered text, but the messages differ in what they quote. The session
// kinds and the known but unsupported providers are quoted as given, while an unknown engine is
// quoted trimmed and lowered: " Foo " is reported as "foo". The specific names must be tested
// before the final throw, which takes whatever is left.
std::string validate_workflow_engine(std::string_view given) {
  const std::string_view trimmed = text::trim(given);
  if (trimmed.empty()) return "codex";
  const std::string lower = text::ascii_lower(trimmed);
  if (lower == "codex") return "codex";
  if (lower == "shell" || lower == "raw")
    throw Error(text::quoted(given) + " is a terminal utility session kind, not a workflow AI provider");
  if (lower == "claude" || lower == "cowork")
    throw Error("unsupported AI provider " + text::quoted(given) + "; terminal Frelo supports codex");
  throw Error("unknown workflow engine " + text::quoted(lower) + "; terminal Frelo supports codex");
}

// Other text falls back silently instead of failing: "WAVE" gives "wave", while "waves", " wave"
// and an absent mode all give "sequential".
std::string parse_execution_type(const std::optional<std::string>& mode) {
  return equals_ascii_nocase(mode, "wave") ? "wave" : "sequential";
}

std::string parse_layout(const std::optional<std::string>& layout) {
  return equals_ascii_nocase(layout, "kanban") ? "kanban" : "grid";
}

// Trimming serves this test only. The plan, prompts, titles and agent names print the kind as it
// was given.
bool is_dispatch_kind(std::string_view kind) { return text::trim(kind) == "dispatch"; }

// A dispatch run shows its parsed execution type and layout, so defaults appear by name. Another
// kind shows its mode as stored, or "default" when absent, and no layout line. The behavior notes
// at the end are the same for every kind.
std::string runtime_plan_markdown(const RunTexts& run) {
  std::string out = fmt::format("# Vimo {} Runtime Plan\n\nFeature: {}\n", run.kind, run.feature);
  if (is_dispatch_kind(run.kind)) {
    out += fmt::format("Execution type: {}\nLayout: {}\n", parse_execution_type(run.mode), parse_layout(run.layout));
  } else {
    out += fmt::format("Mode: {}\n", run.mode.value_or("default"));
  }
  // The task is appended and not used as a format string, so braces in it stay as they are.
  out += "\nTask:\n" + run.task + "\n\nRuntime behavior:\n";
  out += "- This run is owned by `vimod` for the active CLI profile.\n";
  out += "- Dispatch Wave accepts spawn every phase JSON under `.vimo/dispatch/runs/<run-id>/phases/` at once.\n";
  out += "- There are no watchdogs, hidden retries, or synthetic timeouts.\n";
  return out;
}

// A dispatch kind gets the long prompt with directories and phase rules. For other kinds the
// project root, mode and layout play no part in the text.
std::string architect_prompt(const RunTexts& run, std::string_view run_id,
                             const std::optional<std::string>& project_root) {
  if (is_dispatch_kind(run.kind)) return dispatch_architect_prompt(run, run_id, project_root);
  return join_lines({
      fmt::format("You are the Vimo {} architect for run {}.", run.kind, run_id),
      "",
      fmt::format("Feature: {}", run.feature),
      fmt::format("Task: {}", run.task),
      "",
      "Produce a concise plan and then wait for acceptance. Do not spawn follow-up agents unless instructed.",
  });
}

// The wording is the same for every kind, dispatch included. An absent note reads "(none)",
// whereas a note that is present but empty leaves nothing after the colon.
std::string worker_prompt(const RunTexts& run, std::string_view run_id, const std::optional<std::string>& note) {
  return join_lines({
      fmt::format("You are the Vimo {} worker for run {}.", run.kind, run_id),
      "",
      fmt::format("Feature: {}", run.feature),
      fmt::format("Task: {}", run.task),
      "",
      fmt::format("Acceptance note: {}", note.value_or("(none)")),
      "",
      "Execute the task, report progress visibly, and stop when done.",
  });
}

std::string architect_title(std::string_view kind, std::string_view feature) {
  return fmt::format("{} architect {}", kind, feature);
}

// The agent name joins its parts with a hyphen and leaves out the feature: kind "dispatch" gives
// "dispatch-architect", while the title for feature "login" is "dispatch architect login".
std::string architect_agent_name(std::string_view kind) { return std::string(kind) + "-architect"; }

std::string worker_title(std::string_view kind, std::string_view feature) {
  return fmt::format("{} worker {}", kind, feature);
}

std::string worker_agent_name(std::string_view kind) { return std::string(kind) + "-worker"; }

}  // namespace vimo::runtime::daemon::workflows
