#pragma once
// The commands of `vimo`, one row each: its name and help line, the options and subcommands it
// takes, how its matches become its record and what carries it out. The grammar (and so every
// help text) and the dispatch are built from these rows alone.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "vimo/cli.hpp"
#include "vimo/grammar.hpp"

namespace vimo::cli::vimo {

struct CommandRow {
  CommandKind kind;
  std::string_view name;
  std::string_view about;
  // Adds the command's options, positionals and subcommands to its own Command.
  void (*grammar)(cli::Command& command);
  // The parsed record of the command's matches (which the walk has checked).
  CommandArgs (*read)(const cli::Matches& matches);
  // Carries the command out under `profile`; throws vimo::Error.
  void (*run)(const CommandArgs& args, const std::string& profile);
};

inline constexpr size_t kCommandCount = static_cast<size_t>(CommandKind::Events) + 1;

// Every row, in the order of the help listing (the order of CommandKind).
const std::array<CommandRow, kCommandCount>& command_rows();

// The row of a command's name, or null.
const CommandRow* find_command(std::string_view name);

}  // namespace vimo::cli::vimo
