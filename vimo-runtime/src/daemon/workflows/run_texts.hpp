#pragma once
// The texts of a workflow run: the engine check, execution type and layout, the plan, the
// architect and worker prompts, and the session titles and agent names.
#include <optional>
#include <string>
#include <string_view>

namespace vimo::runtime::daemon::workflows {

// A run's engine: blank means "codex"; anything else but "codex" (any ASCII case, trimmed)
// throws vimo::Error.
std::string validate_workflow_engine(std::string_view text);

// "wave" for "wave" in any ASCII case, else "sequential"; the text is not trimmed.
std::string parse_execution_type(const std::optional<std::string>& mode);
// "kanban" for "kanban" in any ASCII case, else "grid"; the text is not trimmed.
std::string parse_layout(const std::optional<std::string>& layout);

// Exactly "dispatch", case-sensitive, after trimming.
bool is_dispatch_kind(std::string_view kind);

struct RunTexts {
  std::string kind;
  std::string feature;
  std::string task;
  std::optional<std::string> mode;
  std::optional<std::string> layout;
};

// Every line ends with a line feed.
std::string runtime_plan_markdown(const RunTexts& run);

// Lines joined by line feeds, none at the end.
std::string architect_prompt(const RunTexts& run, std::string_view run_id,
                             const std::optional<std::string>& project_root);
std::string worker_prompt(const RunTexts& run, std::string_view run_id, const std::optional<std::string>& note);

std::string architect_title(std::string_view kind, std::string_view feature);
std::string architect_agent_name(std::string_view kind);
std::string worker_title(std::string_view kind, std::string_view feature);
std::string worker_agent_name(std::string_view kind);

}  // namespace vimo::runtime::daemon::workflows
