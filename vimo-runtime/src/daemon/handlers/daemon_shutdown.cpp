// "daemon.shutdown": stop the live sessions, then tell the accept loop to stop.
#include "handlers.hpp"

namespace vimo::runtime::daemon::handlers {

asio::awaitable<nlohmann::json> daemon_shutdown(Request req) {
  req.state.append_event("daemon.shutdown_requested", std::nullopt, "shutdown requested", req.payload);
  co_await req.state.async_shutdown_live_sessions();
  req.shutdown.send(true);
  co_return nlohmann::json{{"ok", true}};
}

}  // namespace vimo::runtime::daemon::handlers
