#pragma once
// The board tool, run from its program's main.
#include "vimo/cli.hpp"

namespace vimo::cli::board_tools {

// The command line, as a table on the shared parser.
Command kanban_grammar();

int kanban_main(int argc, const char* const* argv);

}  // namespace vimo::cli::board_tools
