#pragma once
// The session routines of the daemon. "session.spawn" and "session.kill" are also called
// in-process by the daemon's own workflows (architect, worker, dispatch-phase and bootstrap
// sessions); "session.send" also serves every delivery of "session.broadcast".
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vimo/runtime/daemon/state.hpp"

namespace vimo::runtime::daemon {

// Spawns the session the payload describes and returns the reply data: {"session": record}.
nlohmann::json session_spawn(RuntimeState& state, const nlohmann::json& payload);

// Kills the session the payload's target names and returns the reply data:
// {"session_id", "status"}.
nlohmann::json session_kill(RuntimeState& state, const nlohmann::json& payload);

// Types the payload's message into the live session its target names:
// {"bytes", "session_id"}.
nlohmann::json session_send(RuntimeState& state, const nlohmann::json& payload);

// The id of the one stored session a typed target names (exact id, grid position, id prefix
// or title word). Takes the store mutex itself; the caller must not hold it.
std::string resolve_session(RuntimeState& state, std::string_view target);

}  // namespace vimo::runtime::daemon
