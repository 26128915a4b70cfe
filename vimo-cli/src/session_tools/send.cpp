/*
 * Turns one command line into a single "session.send" request to the profile's daemon and prints
 * the reply. The tool frame parses the arguments and passes them to the body, which joins the
 * message words, rejects an unusable message, picks the output mode and only then reaches for the
 * daemon. Errors thrown on the way are left to the frame, which prints them and sets the exit
 * status.
 */
#include "session_tools/send.hpp"

#include "session_tools/tool_frame.hpp"
#include "vimo/cli/output.hpp"
#include "vimo/cli/session_help.hpp"
#include "vimo/text.hpp"

namespace vimo::cli::session_tools {

namespace output = cli::output;

cli::Command send_grammar() {
  cli::Command command("vimo-send");
  command.about("Send text to a live session in the active Vimo CLI runtime profile.");
  command.option("profile", "PROFILE");
  command.flag("human");
  command.flag("toon");
  command.flag("no-enter").help_text(std::string(kNoEnterHelp));
  command.positional("target", "TARGET").make_required().help_text(std::string(kSendTargetHelp));
  command.positional("message", "MESSAGE").make_multiple().help_text(std::string(kMessageHelp));
  return command;
}

std::string join_message(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) {
    // Compares addresses, not contents, so a repeated word still gets its space: {"a", "a"}
    // becomes "a a".
    if (&word != &words.front()) joined += ' ';
    joined += word;
  }
  return joined;
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

namespace {

int send(const cli::Matches& args) {
  const std::string message = join_message(args.values("message"));
  // Before the profile is even resolved: a missing message never starts a daemon.
  // Without Enter the message is typed as given: a lone carriage return or tab is a message.
  const bool enter = !args.flag("no-enter");
  if (enter ? is_blank(message) : message.empty()) throw Error("vimo-send requires a message");
  const auto mode = output::mode_from_flags(args.flag("toon"), args.flag("human"));
  const auto client = reach_daemon(args.value("profile"));
  // The grammar makes the target required, so a parsed command line has a value to dereference
  // here.
  json::Value payload{{"enter", enter}, {"message", message}, {"target", *args.value("target")}};
  const auto response = client.call("session.send", std::move(payload));
  output::print_json(reply_data(response, json::Value{{"ok", true}}), mode);
  return 0;
}

}  // namespace

int send_main(int argc, const char* const* argv) { return run_tool(send_grammar(), argc, argv, send); }

}  // namespace vimo::cli::session_tools
