#pragma once
// The client of "events.stream": one long-lived connection of its own to the daemon's socket,
// which the daemon keeps open and sends a frame on whenever new events are recorded.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "vimo/json.hpp"
#include "vimo/runtime/profile.hpp"

namespace vimo::cli::session_tools {

// A connected, close-on-exec stream socket to the profile's daemon without receive or send
// time-outs, on the runtime client's connect options otherwise. Throws vimo::Error with the
// system's text.
int connect_event_stream(const runtime::profile::ProfilePaths& paths);

// The compact request body: events after `after_id`, 100 per frame, polled every 250 ms.
std::string event_stream_request(int64_t after_id);

using EventBatchSink = std::function<void(const json::Value& events)>;

// Takes `fd` over and closes it when the stream ends. Sends the request on it, then hands
// the `events` array of every frame to `sink` until the stream fails; returns only by
// throwing vimo::Error ("failed to fill whole buffer" when the daemon closes the connection,
// "frame length out of bounds: N", the JSON reader's message, "event stream error [code]:
// message" or "event stream error" for a refusal, the system's text for a socket error).
[[noreturn]] void read_event_stream(int fd, int64_t after_id, const EventBatchSink& sink);

}  // namespace vimo::cli::session_tools
