#pragma once
// The desktop application's side of the frame: where its pid file lies, and one request to
// its control socket with the reply printed as the output mode asks.
#include <filesystem>

#include "frame.hpp"
#include "vimo/cli/output.hpp"

namespace vimo::cli::workflow_tools {

std::filesystem::path active_pid_file();

// Prints the reply (or the refusal) and returns the exit status.
int send_control(const Request& request, output::OutputMode mode);

}  // namespace vimo::cli::workflow_tools
