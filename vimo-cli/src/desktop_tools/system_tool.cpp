// vimo-system: the desktop application's status and vault state, over its control socket.
#include "desktop_tools/tools.hpp"
#include "vimo/cli/control_client.hpp"
#include "vimo/cli/output.hpp"

namespace vimo::cli::desktop_tools {

namespace {

// Exactly the two vault keys, passed on whatever their type; null when the data lacks them.
json::Value vault_object(const json::Value& data) {
  // The is_object test comes first because at would throw on other types. Data holding only
  // vault_exists true gives that value and a null vault_path.
  auto member = [&](const char* key) {
    return data.is_object() && data.contains(key) ? data.at(key) : json::Value();
  };
  return {{"vault_exists", member("vault_exists")}, {"vault_path", member("vault_path")}};
}

}  // namespace

Command system_grammar() {
  Command cmd("vimo-system");
  cmd.about("Coordinator-driven Vimo system + vault status.");
  cmd.flag("human").make_global();
  cmd.flag("toon").make_global();
  cmd.subcommand("status");
  cmd.subcommand("vault");
  cmd.subcommand_required();
  return cmd;
}

// Supplies the standard socket base; system_main_at holds all the logic, so it can be run against
// another directory.
int system_main(int argc, const char* const* argv) {
  return system_main_at(control_client::kIpcBase, argc, argv);
}

int system_main_at(const std::filesystem::path& ipc_base, int argc, const char* const* argv) {
  output::start_program();
  const Command grammar = system_grammar();
  const Outcome outcome = parse(grammar, argc, argv);
  if (const auto* exit = std::get_if<Exit>(&outcome)) return print_exit(*exit);
  const Matches& m = std::get<Matches>(outcome);
  const output::OutputMode mode = output::mode_from_flags(m.flag("toon"), m.flag("human"));
  output::Response reply;
  try {
    // Both subcommands send this same request; vault differs only in how the reply is trimmed
    // afterwards.
    reply = control_client::call_at(ipc_base, "system.status", json::Value::object());
  } catch (const vimo::Error& e) {
    // A failed call has no reply to format, so its message goes to stderr as plain text whatever
    // the output mode.
    output::write_stderr(e.message() + "\n");
    return 1;
  }
  // A reply with absent or null data passes through unchanged; trimming it would invent an object
  // with two null keys.
  if (m.subcommand_name() == "vault" && reply.data && !reply.data->is_null()) reply.data = vault_object(*reply.data);
  return output::print_response(std::move(reply), mode);
}

}  // namespace vimo::cli::desktop_tools
