#include "workflow_tools/lifecycle.hpp"

#include <stdexcept>

#include "vimo/cli/paths.hpp"

namespace vimo::cli::workflow_tools {

namespace {

struct RunCommand {
  std::string name;
  bool takes_run_id = true;
  std::vector<OptionRow> options;
  bool runtime_names_kind = false;  // the daemon's listing is per workflow kind
};

const std::vector<RunCommand>& run_commands() {
  static const std::vector<RunCommand> commands{
      {"status", true, {}, false},
      {"crafted", true, {}, false},
      {"accept", true, {optional_option("note", "NOTE")}, false},
      {"reject", true, {required_option("reason", "REASON"), optional_option("rebrief", "REBRIEF")}, false},
      {"stop", true, {}, false},
      {"list", false, {optional_option("project", "PROJECT"), optional_option("state", "STATE")}, true},
  };
  return commands;
}

const RunCommand& run_command(std::string_view name) {
  for (const auto& command : run_commands()) {
    if (command.name == name) return command;
  }
  throw std::logic_error("no run command " + std::string(name));
}

// The daemon takes a project text that names no registered project as a path, and a "." or
// ".." form against its own directory: such a form is made absolute here first.
Request with_absolute_project(Request request, Transport transport) {
  const auto project = request.payload.find("project");
  if (transport == Transport::Runtime && project != request.payload.end() && project->is_string()) {
    *project = paths::absolute_dot_path(project->get_ref<const std::string&>());
  }
  return request;
}

}  // namespace

void add_options(Command& command, const std::vector<OptionRow>& rows) {
  for (const auto& row : rows) {
    OptionSpec& option = command.option(row.name, row.value_name);
    if (row.required) option.make_required();
    if (row.default_value) option.default_value(*row.default_value);
    if (!row.allowed.empty()) option.possible_values(row.allowed);
  }
}

void add_run_command(Command& root, const std::string& name, const std::string& about) {
  const RunCommand& row = run_command(name);
  Command& command = root.subcommand(name);
  if (!about.empty()) command.about(about);
  if (row.takes_run_id) command.positional("run_id", "RUN_ID").make_required();
  add_options(command, row.options);
}

Plan plan_lifecycle_command(std::string_view workflow_kind, const Matches& root, ProposeRequest propose) {
  const Matches& command = *root.subcommand();
  Plan plan;
  if (command.command().name() == "propose") {
    plan.engine = command.value("engine");
    plan.request = [&command, propose](Transport t, const std::string& engine) {
      return with_absolute_project(propose(command, t, engine), t);
    };
    return plan;
  }
  const RunCommand& row = run_command(command.command().name());
  plan.request = [&row, kind = std::string(workflow_kind), &command](Transport transport, const std::string&) {
    Request request;
    const bool control = transport == Transport::Control;
    request.kind = (control ? kind : std::string("workflow")) + "." + row.name;
    if (row.takes_run_id) request.payload["run_id"] = *command.value("run_id");
    for (const auto& option : row.options) {
      put_optional(request.payload, payload_key(option.name), command.value(option.name), transport);
    }
    if (!control && row.runtime_names_kind) request.payload["kind"] = kind;
    return with_absolute_project(std::move(request), transport);
  };
  return plan;
}

}  // namespace vimo::cli::workflow_tools
