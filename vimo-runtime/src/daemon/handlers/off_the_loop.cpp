#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "handlers.hpp"
#include "vimo/json.hpp"
#include "workers.hpp"

namespace vimo::runtime::daemon::handlers {

asio::awaitable<json::Value> on_worker(Request req, Handler handler) {
  // The reply is built on a worker; the awaiting request resumes on the event loop.
  auto build = [req, handler]() -> asio::awaitable<json::Value> { co_return handler(req); };
  json::Value data = co_await asio::co_spawn(req.state.workers().pool(), build, asio::use_awaitable);
  co_return data;
}

}  // namespace vimo::runtime::daemon::handlers
