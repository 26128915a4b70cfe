/*
 * Builds the prompt text by joining a line that names the project, the action's task and a fixed
 * scope rule, with a blank line between them.
 */
#include "bootstrap_prompt.hpp"

namespace vimo::runtime::daemon {

namespace {

constexpr std::string_view kScope =
    "Keep edits scoped to project instruction/config files. Preserve existing project guidance. "
    "When done, print a concise summary of changed files and any follow-up needed.";

}  // namespace

std::string bootstrap_prompt(const BootstrapAction& action, const std::optional<std::string>& project_root) {
  // Only an absent root gets the fallback; an empty one leaves empty backquotes.
  const std::string project = project_root.value_or("(current project)");
  return "You are a Vimo bootstrap agent for project `" + project + "`.\n\nTask: " + std::string(action.task) +
         "\n\n" + std::string(kScope);
}

}  // namespace vimo::runtime::daemon
