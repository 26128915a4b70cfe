#pragma once
// One request to one response: the version check, the reconciling of sessions that ended, the
// handler of the request's kind, and a failure turned into a "runtime_error" response.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "shutdown_signal.hpp"
#include "state.hpp"
#include "vimo/runtime/protocol.hpp"
#include "workers.hpp"

namespace vimo::runtime::daemon {

// A request's response on its way to the client. A reply built on a worker was encoded there
// into its frame (protocol::encode_response_frame's form), so the event loop only sends it; the
// response then holds the envelope alone.
struct Reply {
  protocol::RuntimeResponse response;
  std::string frame;  // empty unless encoded
  ReplyBudget::Hold hold;  // the encoded frame's share of the replies' memory
};

// As a task of the event loop. Never throws. The sender is released when the request is done.
asio::awaitable<Reply> async_handle_request(RuntimeState& state, protocol::RuntimeRequest request,
                                            ShutdownSender shutdown);
// The same for callers outside the event loop, as the client decodes it; waits in place for a
// request that waits.
protocol::RuntimeResponse handle_request(RuntimeState& state, protocol::RuntimeRequest request,
                                         ShutdownSender shutdown);

// The two error responses of a request.
protocol::RuntimeResponse bad_version_response(const std::string& request_id, uint32_t version);
protocol::RuntimeResponse runtime_error_response(const std::string& request_id, std::string message);

}  // namespace vimo::runtime::daemon
