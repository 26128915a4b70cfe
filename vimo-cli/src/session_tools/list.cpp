/*
 * Asks the daemon for its sessions and prints the reply in the chosen mode. The JSON modes print
 * the whole reply, other members included, while toon prints the sessions alone.
 */
#include "session_tools/list.hpp"

#include "session_tools/tool_frame.hpp"
#include "vimo/cli/output.hpp"

namespace vimo::cli::session_tools {

namespace output = cli::output;

cli::Command list_grammar() {
  cli::Command command("vimo-list");
  command.about("List sessions in the active Vimo CLI runtime profile.");
  command.option("profile", "PROFILE");
  command.flag("human");
  command.flag("toon");
  return command;
}

json::Value toon_sessions(const json::Value& listing) {
  const json::Value* sessions = json::member(listing, "sessions");
  // Returns a copy, so the result does not depend on the listing's lifetime.
  return sessions ? *sessions : json::Value::array();
}

namespace {

int list(const cli::Matches& args) {
  const auto mode = output::mode_from_flags(args.flag("toon"), args.flag("human"));
  const auto client = reach_daemon(args.value("profile"));
  const auto response = client.call("session.list", json::Value::object());
  // The fallback has the shape of an empty listing, so both branches below can take it without a
  // special case.
  const json::Value listing = reply_data(response, json::Value{{"sessions", json::Value::array()}});
  if (mode == output::OutputMode::Toon) {
    output::print_json(toon_sessions(listing), mode);
  } else {
    output::print_json(listing, mode);
  }
  return 0;
}

}  // namespace

int list_main(int argc, const char* const* argv) { return run_tool(list_grammar(), argc, argv, list); }

}  // namespace vimo::cli::session_tools
