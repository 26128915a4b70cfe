#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "handlers.hpp"
#include "vimo/runtime/protocol.hpp"
#include "workers.hpp"

namespace vimo::runtime::daemon::handlers {

asio::awaitable<std::string> frame_on_worker(Request req, Handler handler, protocol::RuntimeResponse response) {
  // Built, encoded and freed on a worker; the awaiting request resumes on the event loop.
  auto build = [req, handler, response = std::move(response)]() -> asio::awaitable<std::string> {
    protocol::RuntimeResponse built = response;
    built.data = handler(req);
    co_return protocol::encode_response_frame(built);
  };
  co_return co_await asio::co_spawn(req.state.workers().pool(), std::move(build), asio::use_awaitable);
}

}  // namespace vimo::runtime::daemon::handlers
