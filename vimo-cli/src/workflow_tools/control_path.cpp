#include "control_path.hpp"

namespace vimo::cli::workflow_tools {

std::filesystem::path active_pid_file() { return "/tmp/vimo-ipc/active-pid"; }

// The control-socket client is not linked yet: the desktop application counts as not running.
int send_control(const Request&, output::OutputMode) {
  output::write_stderr("Vimo is not running: the control-socket client is not built yet\n");
  return kFailureStatus;
}

}  // namespace vimo::cli::workflow_tools
