#pragma once
// The command line of vimod: `vimod [--profile <PROFILE>]`.
#include <optional>
#include <string>
#include <variant>

#include "vimo/cli.hpp"

namespace vimo::runtime::daemon {

struct CommandLine {
  // Absent when not given: the environment then decides the profile.
  std::optional<std::string> profile;
};

// vimod's grammar, for its help text and usage errors.
cli::Command command_line_grammar();

// Parses vimod's argv. On help or a usage error the text has been printed, and the result is
// the status to exit with (0 after help, 2 after a usage error).
std::variant<CommandLine, int> parse_command_line(int argc, const char* const* argv);

}  // namespace vimo::runtime::daemon
