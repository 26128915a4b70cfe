// "daemon.shutdown": stop the live sessions, then tell the accept loop to stop.
#include "handlers.hpp"

namespace vimo::runtime::daemon::handlers {

nlohmann::json daemon_shutdown(const Request& req) {
  req.state.append_event("daemon.shutdown_requested", std::nullopt, "shutdown requested", req.payload);
  req.state.shutdown_live_sessions();
  req.shutdown.send(true);
  return {{"ok", true}};
}

}  // namespace vimo::runtime::daemon::handlers
