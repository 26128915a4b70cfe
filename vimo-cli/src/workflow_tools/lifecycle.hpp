#pragma once
// What the lifecycle tools vimo-dispatch and vimo-eternal share: option rows as their tables
// list them, and the run commands (status, crafted, accept, reject, stop, list) with the same
// grammar and payloads, the control kinds named after the workflow kind.
#include <string>
#include <string_view>
#include <vector>

#include "workflow_tools/frame.hpp"

namespace vimo::cli::workflow_tools {

// One value option of a subcommand, in help order.
struct OptionRow {
  std::string name;
  std::string value_name;
  bool required = false;
  std::optional<std::string> default_value;
  std::vector<std::string> allowed;
};

inline OptionRow required_option(std::string name, std::string value_name) {
  return {std::move(name), std::move(value_name), true, std::nullopt, {}};
}
inline OptionRow optional_option(std::string name, std::string value_name) {
  return {std::move(name), std::move(value_name), false, std::nullopt, {}};
}
inline OptionRow defaulted_option(std::string name, std::string value_name, std::string default_value,
                                  std::vector<std::string> allowed = {}) {
  return {std::move(name), std::move(value_name), false, std::move(default_value), std::move(allowed)};
}

void add_options(Command& command, const std::vector<OptionRow>& rows);

// Adds the run command `name` with its positional and options.
void add_run_command(Command& root, const std::string& name, const std::string& about);

// The requests of a tool's `propose`, built from its matches for the chosen back end.
using ProposeRequest = Request (*)(const Matches& propose, Transport transport, const std::string& engine);

// The plan of the command a lifecycle tool was given: `propose` checks its --engine and sends
// the tool's own payloads; a run command sends "<workflow kind>.<command>" to the desktop
// application and "workflow.<command>" to the daemon (list naming the workflow kind there).
Plan plan_lifecycle_command(std::string_view workflow_kind, const Matches& root, ProposeRequest propose);

}  // namespace vimo::cli::workflow_tools
