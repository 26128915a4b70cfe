#pragma once
// The session routines of the daemon. "session.spawn" and "session.kill" are also called
// in-process by the daemon's own workflows (architect, worker, dispatch-phase and bootstrap
// sessions); "session.send" also serves every delivery of "session.broadcast".
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "vimo/runtime/daemon/state.hpp"

namespace vimo::runtime::daemon {

// Spawns the session the payload describes and returns the reply data: {"session": record}.
nlohmann::json session_spawn(RuntimeState& state, const nlohmann::json& payload);

// Kills the session the payload's target names and returns the reply data, once the program
// has ended: {"session_id", "status"}.
asio::awaitable<nlohmann::json> session_kill(RuntimeState& state, nlohmann::json payload);

// Types the payload's message into the live session its target names, after the sends to it
// that came before; fails "timed out" when not all of it is written 10 s after the start:
// {"bytes", "session_id"}.
asio::awaitable<nlohmann::json> session_send(RuntimeState& state, nlohmann::json payload);

// The store's record of a send once its bytes have their outcome: the "stdin" chunk of the
// message's first `written` bytes (never a cut character, never the line feed) and the
// "session.sent" event with `written`. Throws the store error.
void record_sent(RuntimeState& state, const std::string& id, std::string_view message, size_t written);

// The store's record of a kill once the program has ended: the row's status ("killed" when
// hard, else "stopped") with no exit code, and its event. Returns the status; throws the
// store error.
std::string record_kill(RuntimeState& state, const std::string& id, bool hard);

// The id of the one stored session a typed target names (exact id, grid position, id prefix
// or title word). Takes the store mutex itself; the caller must not hold it.
std::string resolve_session(RuntimeState& state, std::string_view target);

}  // namespace vimo::runtime::daemon
