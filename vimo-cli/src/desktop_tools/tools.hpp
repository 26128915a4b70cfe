#pragma once
// The project and system tools, each run from its program's main.
#include <filesystem>

#include "vimo/cli.hpp"

namespace vimo::cli::desktop_tools {

// The command lines, as tables on the shared parser.
Command projects_grammar();
Command system_grammar();

int projects_main(int argc, const char* const* argv);
int system_main(int argc, const char* const* argv);
// vimo-system with another base directory than /tmp/vimo-ipc; only tests use it.
int system_main_at(const std::filesystem::path& ipc_base, int argc, const char* const* argv);

}  // namespace vimo::cli::desktop_tools
