#pragma once
// The board, project and system tools, each run from its program's main.
#include <filesystem>

#include "vimo/cli.hpp"

namespace vimo::cli::board_tools {

// The command lines, as tables on the shared parser.
Command kanban_grammar();
Command projects_grammar();
Command system_grammar();

int kanban_main(int argc, const char* const* argv);
int projects_main(int argc, const char* const* argv);
int system_main(int argc, const char* const* argv);
// vimo-system with another base directory than /tmp/vimo-ipc; only tests use it.
int system_main_at(const std::filesystem::path& ipc_base, int argc, const char* const* argv);

}  // namespace vimo::cli::board_tools
