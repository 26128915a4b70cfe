/*
 * Opens a separate connection to the daemon, sends one request on it and passes each batch of
 * events to a callback. The descriptor from connect_event_stream() goes to read_event_stream(),
 * which reads frame after frame and has handle_frame() decode them. Socket, framing and JSON
 * errors are rethrown as vimo::Error, so a caller has one type to catch.
 */
#include "session_tools/event_stream.hpp"

#include "vimo/error.hpp"
#include "vimo/runtime/client.hpp"
#include "vimo/runtime/protocol.hpp"
#include "vimo/unix_socket.hpp"
#include "vimo/uuid.hpp"

namespace vimo::cli::session_tools {

namespace protocol = runtime::protocol;

namespace {

void handle_frame(std::string_view body, const EventBatchSink& sink) {
  protocol::RuntimeResponse response;
  try {
    response = protocol::decode_response(body);
  } catch (const json::ParseError& e) {
    throw Error(e.text());
  }
  if (!response.ok) {
    if (response.error) {
      throw Error("event stream error [" + response.error->code + "]: " + response.error->message);
    }
    throw Error("event stream error");
  }
  // A successful frame without data or without an `events` array is passed over, and the stream
  // goes on.
  if (!response.data) return;
  if (const json::Value* events = json::array_member(*response.data, "events")) sink(*events);
}

}  // namespace

int connect_event_stream(const runtime::profile::ProfilePaths& paths) {
  // The client's own options (this user's peer, a private default directory) without the
  // receive and send time-outs: a quiet event log sends nothing for long.
  io::ConnectOptions options = runtime::client::daemon_connect_options(paths);
  options.receive_timeout = options.send_timeout = std::chrono::milliseconds::zero();
  try {
    // Ownership leaves the wrapper here: the caller must close the descriptor or hand it to
    // read_event_stream().
    return io::connect_unix(paths.socket, options).release();
  } catch (const io::ConnectError& e) {
    if (e.peer_uid()) throw Error("event stream " + e.message());
    throw Error(e.message());
  }
}

std::string event_stream_request(int64_t after_id) {
  json::Value payload = json::Value::object();
  payload["after_id"] = after_id;
  payload["limit"] = 100;
  payload["poll_ms"] = 250;
  return protocol::encode_request({uuid::new_v4(), 1, "events.stream", std::move(payload)});
}

void read_event_stream(int fd, int64_t after_id, const EventBatchSink& sink) {
  // Takes ownership before anything can throw, so the descriptor is closed even when the sink's
  // own exception ends the loop.
  const io::UniqueFd owned(fd);
  try {
    protocol::write_frame(fd, event_stream_request(after_id));
    for (;;) handle_frame(protocol::read_frame(fd), sink);
  } catch (const protocol::IoError& e) {
    throw Error(e.message());
  }
}

}  // namespace vimo::cli::session_tools
