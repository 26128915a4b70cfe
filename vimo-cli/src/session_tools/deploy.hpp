#pragma once
// vimo-deploy: one agent session started through the profile's daemon, or requested from
// the desktop application through a spawn-request file in its IPC root.
#include "vimo/cli.hpp"

namespace vimo::cli::session_tools {

cli::Command deploy_grammar();

int deploy_main(int argc, const char* const* argv);

}  // namespace vimo::cli::session_tools
