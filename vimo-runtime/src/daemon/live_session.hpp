#pragma once
// Looking up and stopping sessions in the daemon's live-session map.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "state.hpp"

namespace vimo::runtime::daemon {

// The live session's handle, found under the map's lock; null when it is not live.
std::shared_ptr<core::session::Session> find_live_session(RuntimeState& state, const std::string& id);

// Removes the session from the map, so reconciliation never sees it afterwards, and, when it
// was live, ends its program (after the map's lock is released); completes once it has ended.
asio::awaitable<void> stop_live_session(RuntimeState& state, const std::string& id, int32_t signal);

}  // namespace vimo::runtime::daemon
