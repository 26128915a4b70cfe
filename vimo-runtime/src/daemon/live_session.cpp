/*
 * Copies the shared handle while the map is locked, so the caller's session outlives its removal
 * from the map.
 */
#include "live_session.hpp"

namespace vimo::runtime::daemon {

std::shared_ptr<core::session::Session> find_live_session(RuntimeState& state, const std::string& id) {
  LiveSessions& live = *state.live_sessions();
  std::lock_guard lock(live.mutex);
  const auto it = live.sessions.find(id);
  return it == live.sessions.end() ? nullptr : it->second;
}

}  // namespace vimo::runtime::daemon
