// "daemon.shutdown": the daemon's one shutdown sequence, begun by the first request (or a
// signal) and awaited by every later one; the reply follows the stopping of the sessions.
#include "handlers.hpp"
#include "session_stop.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon::handlers {

asio::awaitable<json::Value> daemon_shutdown(Request req) {
  co_await req.state.append_event("daemon.shutdown_requested", std::nullopt, "shutdown requested", req.payload);
  co_await shut_down(req.state);
  req.shutdown.send(true);
  co_return json::Value{{"ok", true}};
}

}  // namespace vimo::runtime::daemon::handlers
