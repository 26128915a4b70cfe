// "daemon.shutdown": stop the live sessions, then tell the accept loop to stop.
#include "handlers.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon::handlers {

asio::awaitable<json::Value> daemon_shutdown(Request req) {
  co_await req.state.append_event("daemon.shutdown_requested", std::nullopt, "shutdown requested", req.payload);
  co_await req.state.async_shutdown_live_sessions();
  req.shutdown.send(true);
  co_return json::Value{{"ok", true}};
}

}  // namespace vimo::runtime::daemon::handlers
