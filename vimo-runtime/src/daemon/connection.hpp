#pragma once
// One accepted connection: one request frame in, one response frame out, or for
// "events.stream" a stream of event frames until the peer goes away.
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "shutdown_signal.hpp"
#include "state.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/protocol.hpp"

namespace vimo::runtime::daemon {

using Socket = asio::local::stream_protocol::socket;

// Serves the connection to its end. Throws what ended it (an I/O, decoding or store error);
// the task that runs it logs that as "runtime client failed".
asio::awaitable<void> serve_client(Socket socket, std::shared_ptr<RuntimeState> state, ShutdownSender shutdown);

// Writes the response as one frame, its memory counted with the other replies' while it is
// written; throws protocol::IoError.
asio::awaitable<void> write_response(Socket& socket, RuntimeState& state, const protocol::RuntimeResponse& response);

// Sends a frame of protocol::encode_response_frame's form, filling in its length; throws
// protocol::IoError.
asio::awaitable<void> send_frame(Socket& socket, std::string frame);

// The settings of one event stream, read from the "events.stream" payload.
struct StreamParams {
  int64_t after_id = 0;
  uint64_t limit = 100;
  std::chrono::milliseconds poll{250};
};
StreamParams read_stream_params(const json::Value& payload);

// The diagnostic form of what ended a connection task, as it is logged.
std::string diagnostic(const std::exception_ptr& failure);

}  // namespace vimo::runtime::daemon
