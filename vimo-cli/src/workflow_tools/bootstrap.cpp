// vimo-bootstrap: one bootstrap action for a project named as the projects index knows it.
#include <array>

#include "vimo/cli/projects_index.hpp"
#include "workflow_tools/tools.hpp"

namespace vimo::cli::workflow_tools {

namespace {

struct Action {
  std::string subcommand;
  std::string about;
  std::string control_kind;  // the daemon's action is this kind without "bootstrap."
};

const std::array<Action, 4> kActions{{
    {"a2a", "Inject the Vimo A2A CLI / MCP / events docs into the project's AGENTS.md", "bootstrap.a2a"},
    {"team", "Inject team awareness into the project's docs", "bootstrap.team"},
    {"auto-mode", "Configure trusted Codex auto mode for the project", "bootstrap.auto-mode"},
    {"knowledge", "Inject Vimo's knowledge-layer (Kelp) docs into the project", "bootstrap.knowledge"},
}};

constexpr std::string_view kControlPrefix = "bootstrap.";

Command grammar() {
  Command root = tool_root("vimo-bootstrap", "Coordinator-driven Vimo bootstrap actions.");
  root.option("engine", "ENGINE").default_value("codex").make_global();
  for (const Action& action : kActions) {
    root.subcommand(action.subcommand).about(action.about).option("project", "PROJECT").make_required();
  }
  return root;
}

const Action& action_of(std::string_view subcommand) {
  for (const Action& action : kActions) {
    if (action.subcommand == subcommand) return action;
  }
  throw std::logic_error("no bootstrap action " + std::string(subcommand));
}

// The daemon works in the project's root; a project the index does not know leaves the
// choice to the daemon.
json::Value project_root_of(const std::string& project) {
  const auto entry = disk::resolve_project(project);
  return entry ? json::Value(entry->root_path) : json::Value(nullptr);
}

Plan plan(const Matches& root) {
  const Matches& command = *root.subcommand();
  const Action& action = action_of(command.command().name());
  Plan plan;
  plan.engine = root.value("engine");
  plan.runtime_always_pretty = true;
  plan.request = [&action, project = *command.value("project")](Transport transport, const std::string& engine) {
    Request request;
    request.payload["project"] = project;
    if (transport == Transport::Control) {
      request.kind = action.control_kind;
      return request;
    }
    request.kind = "bootstrap.request";
    request.payload["action"] = action.control_kind.substr(kControlPrefix.size());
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
