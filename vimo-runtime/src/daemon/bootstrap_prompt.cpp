#include "bootstrap_prompt.hpp"

#include <array>
#include <utility>

namespace vimo::runtime::daemon {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTasks{{
    {"a2a", "Add or refresh Vimo A2A tool instructions in AGENTS.md."},
    {"team", "Add or refresh team-awareness instructions for coordinated Vimo agents."},
    {"index", "Index project code and Kelp docs where available, then report what is searchable."},
    {"auto-mode", "Add or refresh trusted auto-mode operating instructions."},
    {"knowledge", "Add or refresh Kelp knowledge, memory, and retrieval instructions."},
}};

constexpr std::string_view kScope =
    "Keep edits scoped to project instruction/config files. Preserve existing project guidance. "
    "When done, print a concise summary of changed files and any follow-up needed.";

}  // namespace

std::string bootstrap_prompt(std::string_view action, const std::optional<std::string>& project_root) {
  const std::string project = project_root.value_or("(current project)");
  for (const auto& [name, task] : kTasks) {
    if (name != action) continue;
    return "You are a Vimo bootstrap agent for project `" + project + "`.\n\nTask: " + std::string(task) + "\n\n" +
           std::string(kScope);
  }
  return "Run Vimo bootstrap action `" + std::string(action) + "` for project `" + project +
         "` and report the exact changes.";
}

}  // namespace vimo::runtime::daemon
