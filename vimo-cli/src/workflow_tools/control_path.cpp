#include "workflow_tools/control_path.hpp"

#include "vimo/cli/control_client.hpp"

namespace vimo::cli::workflow_tools {

int send_control(const std::filesystem::path& ipc_base, const Request& request, output::OutputMode mode) {
  output::Response response;
  try {
    response = control_client::call_at(ipc_base, request.kind, request.payload);
  } catch (const control_client::ControlClientError& e) {
    output::write_stderr(std::string(e.what()) + "\n");
    if (const auto& details = e.details()) output::write_stderr(json::compact(*details) + "\n");
    return kFailureStatus;
  }
  return output::print_response(std::move(response), mode);
}

}  // namespace vimo::cli::workflow_tools
