#pragma once
// Looking up sessions in the daemon's live-session map.
#include <memory>
#include <string>

#include "state.hpp"

namespace vimo::runtime::daemon {

// The live session's handle, found under the map's lock; null when it is not live. A session
// that is stopping is still live until its stop is done.
std::shared_ptr<core::session::Session> find_live_session(RuntimeState& state, const std::string& id);

}  // namespace vimo::runtime::daemon
