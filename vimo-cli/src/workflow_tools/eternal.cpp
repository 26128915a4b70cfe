// vimo-eternal: Eternal runs, whose worker runs sprint after sprint until asked to stop.
#include "workflow_tools/lifecycle.hpp"
#include "workflow_tools/tools.hpp"

namespace vimo::cli::workflow_tools {

namespace {

const std::vector<OptionRow> kProposeOptions{
    required_option("project", "PROJECT"),
    required_option("feature", "FEATURE"),
    required_option("task", "TASK"),
    defaulted_option("mode", "MODE", "sprint"),
    defaulted_option("engine", "ENGINE", "codex"),
    required_option("coordinator-todo-id", "COORDINATOR_TODO_ID"),
    optional_option("label", "LABEL"),
};

const std::vector<std::pair<std::string, std::string>> kRunCommands{
    {"status", "Inspect a run's state"},
    {"crafted", "Print the architect's `crafted.md`"},
    {"accept", "Accept the architect's plan and spawn the worker"},
    {"reject", "Reject the architect's plan, optionally rebriefing"},
    {"stop", "Request the worker to stop at the next sprint boundary"},
    {"list", "List runs"},
};

Command grammar() {
  Command root = tool_root("vimo-eternal", "Coordinator-driven Eternal lifecycle CLI.");
  add_options(root.subcommand("propose").about("Create a new EternalRun, spawn the architect"), kProposeOptions);
  for (const auto& [name, about] : kRunCommands) add_run_command(root, name, about);
  return root;
}

Request propose(const Matches& m, Transport transport, const std::string& engine) {
  Request request;
  json::Value& p = request.payload;
  for (const char* key : {"project", "feature", "task", "mode", "coordinator-todo-id"}) {
    p[payload_key(key)] = *m.value(key);
  }
  p["engine"] = engine;
  put_optional(p, "label", m.value("label"), transport);
  if (transport == Transport::Control) {
    request.kind = "eternal.propose";
    p["brief"] = *m.value("task");
  } else {
    request.kind = "workflow.propose";
    p["kind"] = "eternal";
  }
  return request;
}

Plan plan(const Matches& root) { return plan_lifecycle_command("eternal", root, propose); }

}  // namespace

const Tool& eternal_tool() {
  static const Tool tool{"vimo-eternal", grammar, plan};
  return tool;
}

}  // namespace vimo::cli::workflow_tools
