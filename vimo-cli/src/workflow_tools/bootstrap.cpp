// vimo-bootstrap: one bootstrap action, of those the daemon carries out, for a project named as
// the projects index knows it.
#include <map>
#include <string_view>

#include "vimo/cli/paths.hpp"
#include "vimo/cli/projects_index.hpp"
#include "vimo/runtime/bootstrap_actions.hpp"
#include "workflow_tools/tools.hpp"

namespace vimo::cli::workflow_tools {

namespace {

// The help's about text of each action the daemon carries out.
const std::map<std::string_view, std::string_view> kAbouts{
    {"a2a", "Inject the Vimo A2A CLI / MCP / events docs into the project's AGENTS.md"},
    {"team", "Inject team awareness into the project's docs"},
    {"auto-mode", "Configure trusted Codex auto mode for the project"},
    {"knowledge", "Inject Vimo's knowledge-layer (Kelp) docs into the project"},
    {"index", "Index the project's code and Kelp docs, and report what is searchable"},
};

constexpr std::string_view kControlPrefix = "bootstrap.";

Command grammar() {
  Command root = tool_root("vimo-bootstrap", "Coordinator-driven Vimo bootstrap actions.");
  root.option("engine", "ENGINE").default_value("codex").make_global();
  for (const runtime::BootstrapAction& action : runtime::kBootstrapActions) {
    root.subcommand(std::string(action.name))
        .about(std::string(kAbouts.at(action.name)))
        .option("project", "PROJECT")
        .make_required();
  }
  return root;
}

// The daemon works in the project's root; for a project the index does not know, in the
// caller's directory.
json::Value project_root_of(const std::string& project) {
  if (const auto entry = disk::resolve_project(project)) return entry->root_path;
  const auto here = paths::working_directory();
  return here ? json::Value(*here) : json::Value(nullptr);
}

Plan plan(const Matches& root) {
  const Matches& command = *root.subcommand();
  const std::string action = command.command().name();
  Plan plan;
  plan.engine = root.value("engine");
  plan.runtime_always_pretty = true;
  plan.request = [action, project = *command.value("project")](Transport transport, const std::string& engine) {
    Request request;
    request.payload["project"] = project;
    if (transport == Transport::Control) {
      request.kind = std::string(kControlPrefix) + action;
      return request;
    }
    request.kind = "bootstrap.request";
    request.payload["action"] = action;
    request.payload["engine"] = engine;
    request.payload["project_root"] = project_root_of(project);
    return request;
  };
  return plan;
}

}  // namespace

const Tool& bootstrap_tool() {
  static const Tool tool{"vimo-bootstrap", grammar, plan};
  return tool;
}

}  // namespace vimo::cli::workflow_tools
