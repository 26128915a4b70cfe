// vimo-dispatch: Dispatch runs, whose architect drafts phases that start as worker sessions.
#include "workflow_tools/lifecycle.hpp"
#include "workflow_tools/tools.hpp"

namespace vimo::cli::workflow_tools {

namespace {

const std::vector<OptionRow> kProposeOptions{
    required_option("project", "PROJECT"),
    required_option("feature", "FEATURE"),
    required_option("task", "TASK"),
    required_option("coordinator-todo-id", "COORDINATOR_TODO_ID"),
    optional_option("label", "LABEL"),
    defaulted_option("engine", "ENGINE", "codex"),
    defaulted_option("type", "EXECUTION_TYPE", "sequential", {"sequential", "wave"}),
    defaulted_option("layout", "DISPATCH_MODE", "grid", {"grid", "kanban"}),
};

Command grammar() {
  Command root = tool_root("vimo-dispatch", "Coordinator-driven Dispatch lifecycle CLI.");
  add_options(root.subcommand("propose"), kProposeOptions);
  for (const char* name : {"status", "crafted", "accept", "reject", "list"}) add_run_command(root, name, "");
  return root;
}

Request propose(const Matches& m, Transport transport, const std::string& engine) {
  Request request;
  json::Value& p = request.payload;
  for (const char* key : {"project", "feature", "task", "coordinator-todo-id"}) p[payload_key(key)] = *m.value(key);
  put_optional(p, "label", m.value("label"), transport);
  if (transport == Transport::Control) {
    request.kind = "dispatch.propose";
    p["brief"] = *m.value("task");
    p["execution_type"] = *m.value("type");
    p["dispatch_mode"] = *m.value("layout");
  } else {
    request.kind = "workflow.propose";
    p["kind"] = "dispatch";
    p["mode"] = *m.value("type");
    p["layout"] = *m.value("layout");
    p["engine"] = engine;
  }
  return request;
}

Plan plan(const Matches& root) { return plan_lifecycle_command("dispatch", root, propose); }

}  // namespace

const Tool& dispatch_tool() {
  static const Tool tool{"vimo-dispatch", grammar, plan};
  return tool;
}

}  // namespace vimo::cli::workflow_tools
