#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "handlers.hpp"
#include "workers.hpp"

namespace vimo::runtime::daemon::handlers {

asio::awaitable<nlohmann::json> on_worker(Request req, Handler handler) {
  // The reply is built on a worker; the awaiting request resumes on the event loop.
  auto build = [req, handler]() -> asio::awaitable<nlohmann::json> { co_return handler(req); };
  nlohmann::json data = co_await asio::co_spawn(req.state.workers().pool(), build, asio::use_awaitable);
  co_return data;
}

}  // namespace vimo::runtime::daemon::handlers
