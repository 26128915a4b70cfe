#pragma once
// How the session and event tools reach the runtime daemon. The environment decides on every
// call: under a runtime profile the tool asks the daemon and never falls back to files.
#include <optional>
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::mcp {

// One request to the profile's daemon, started when it does not answer.
// - nullopt: the runtime is not selected; nothing was opened. Use the file back end.
// - a value: the reply's `data`, or {} when the reply has none (also for `ok` false without
//   an error).
// - throws vimo::Error "CLI runtime A2A selected but unavailable: …" when the daemon cannot
//   be reached or started, or "CLI runtime A2A request failed: …" when the request fails or
//   is refused.
std::optional<json::Value> runtime_a2a_call(std::string_view kind, json::Value payload);

}  // namespace vimo::mcp
