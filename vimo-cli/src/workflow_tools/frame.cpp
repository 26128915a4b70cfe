#include "workflow_tools/frame.hpp"

#include <cstdlib>

#include "vimo/cli/control_client.hpp"
#include "vimo/cli/engine.hpp"
#include "vimo/cli/output.hpp"
#include "vimo/runtime/client.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/settings/shared_place.hpp"
#include "workflow_tools/control_path.hpp"

namespace vimo::cli::workflow_tools {

namespace shared_place = settings::shared_place;

namespace {

int send_runtime(const Request& request, bool pretty) {
  json::Value data = json::Value::object();
  try {
    const auto client = runtime::client::ensure_daemon(runtime::profile::profile_from_env(std::nullopt));
    auto response = client.call(request.kind, request.payload);
    if (response.data && !response.data->is_null()) data = std::move(*response.data);
  } catch (const runtime::client::RuntimeClientError& e) {
    output::write_stderr(std::string(e.what()) + "\n");
    return kFailureStatus;
  }
  output::print_json(data, pretty ? output::OutputMode::Human : output::OutputMode::Json);
  return 0;
}

// The normalised engine of a command that carries one ("" for the others); nothing once a
// refusal has been printed.
std::optional<std::string> checked_engine(const Tool& tool, const Plan& plan) {
  if (!plan.engine) return std::string();
  try {
    return engine::normalize_workflow_engine(*plan.engine);
  } catch (const vimo::Error& e) {
    output::write_stderr(std::string(tool.program) + ": " + e.message() + "\n");
    return std::nullopt;
  }
}

}  // namespace

Transport choose_transport(const std::filesystem::path& ipc_base) {
  if (runtime::profile::runtime_profile_selected()) return Transport::Runtime;
  // A pid file another user planted would send the coordinator's texts to their socket.
  const io::UniqueFd dir = shared_place::open_directory(ipc_base);
  const bool announced = dir && shared_place::usable("active-pid", shared_place::Kind::Any, dir.get());
  return announced ? Transport::Control : Transport::Runtime;
}

void put_optional(json::Value& payload, const std::string& key, const std::optional<std::string>& value,
                  Transport transport) {
  if (value) payload[key] = *value;
  else if (transport == Transport::Runtime) payload[key] = nullptr;
}

std::string payload_key(std::string_view long_name) {
  std::string key(long_name);
  for (char& c : key) {
    if (c == '-') c = '_';
  }
  return key;
}

Command tool_root(std::string name, std::string about) {
  Command root(std::move(name));
  root.about(std::move(about)).subcommand_required();
  root.flag("human").make_global();
  root.flag("toon").make_global();
  return root;
}

int run_tool(const Tool& tool, int argc, const char* const* argv) {
  return run_tool_at(std::string(control_client::kIpcBase), tool, argc, argv);
}

int run_tool_at(const std::filesystem::path& ipc_base, const Tool& tool, int argc, const char* const* argv) {
  output::start_program();
  const Command grammar = tool.grammar();
  const Outcome outcome = parse(grammar, argc, argv);
  if (const auto* exit = std::get_if<Exit>(&outcome)) return print_exit(*exit);
  const Matches& matches = std::get<Matches>(outcome);
  const Plan plan = tool.plan(matches);

  const std::optional<std::string> engine = checked_engine(tool, plan);
  if (!engine) return kFailureStatus;

  const Transport transport = choose_transport(ipc_base);
  Request request;
  try {
    request = plan.request(transport, *engine);
  } catch (const vimo::Error& e) {
    output::write_stderr(std::string(tool.program) + ": " + e.joined() + "\n");
    return kFailureStatus;
  }
  if (transport == Transport::Control) {
    return send_control(ipc_base, request, output::mode_from_flags(matches.flag("toon"), matches.flag("human")));
  }
  const bool pretty = plan.runtime_always_pretty || (matches.flag("human") && !matches.flag("toon"));
  return send_runtime(request, pretty);
}

}  // namespace vimo::cli::workflow_tools
