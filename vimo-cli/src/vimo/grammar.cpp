#include "vimo/grammar.hpp"

#include <utility>

#include "vimo/commands.hpp"

namespace vimo::cli::vimo {

namespace {

Cli cli_of(const cli::Matches& root) {
  Cli out;
  // The global option reads the same at every level: its deepest occurrence.
  out.profile = root.value("profile");
  if (const cli::Matches* sub = root.subcommand()) {
    const CommandRow& row = *find_command(root.subcommand_name());
    out.command = Commands{row.kind, row.read(*sub)};
  }
  return out;
}

}  // namespace

cli::Command vimo_grammar() {
  cli::Command vimo("vimo");
  vimo.about("CLI-first Vimo runtime and Frelo.");
  vimo.option("profile", "PROFILE").make_global();
  for (const CommandRow& row : command_rows()) {
    cli::Command& command = vimo.subcommand(std::string(row.name));
    command.about(std::string(row.about));
    row.grammar(command);
  }
  return vimo;
}

std::variant<Cli, cli::Exit> parse_cli(const std::vector<std::string>& args) {
  const cli::Command grammar = vimo_grammar();
  cli::Outcome outcome = cli::parse(grammar, args);
  if (auto* exit = std::get_if<cli::Exit>(&outcome)) return std::move(*exit);
  return cli_of(std::get<cli::Matches>(outcome));
}

std::variant<Cli, cli::Exit> parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] == nullptr ? "" : argv[i]);
  return parse_cli(args);
}

}  // namespace vimo::cli::vimo
