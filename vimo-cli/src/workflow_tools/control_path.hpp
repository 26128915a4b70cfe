#pragma once
// The desktop application's side of the frame: one request to its control socket, with the
// reply printed in the output mode and a refusal shown as its two lines on stderr.
#include <filesystem>

#include "vimo/cli/output.hpp"
#include "workflow_tools/frame.hpp"

namespace vimo::cli::workflow_tools {

// Returns the exit status.
int send_control(const std::filesystem::path& ipc_base, const Request& request, output::OutputMode mode);

}  // namespace vimo::cli::workflow_tools
