/*
 * Turns vimod's argv into either its parsed options or an exit status, using a grammar built
 * afresh for each parse.
 */
#include "command_line.hpp"

namespace vimo::runtime::daemon {

cli::Command command_line_grammar() {
  cli::Command command("vimod");
  command.about("Run the profile-isolated Vimo CLI runtime daemon.");
  command.option("profile", "PROFILE");
  return command;
}

std::variant<CommandLine, int> parse_command_line(int argc, const char* const* argv) {
  const cli::Command grammar = command_line_grammar();
  cli::Outcome outcome = cli::parse(grammar, argc, argv);
  // This must come first: std::get below throws when the outcome holds an Exit.
  if (auto* exit = std::get_if<cli::Exit>(&outcome)) return cli::print_exit(*exit);
  return CommandLine{std::get<cli::Matches>(outcome).value("profile")};
}

}  // namespace vimo::runtime::daemon
