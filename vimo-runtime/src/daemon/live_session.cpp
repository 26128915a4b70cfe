#include "live_session.hpp"

namespace vimo::runtime::daemon {

std::shared_ptr<core::session::Session> find_live_session(RuntimeState& state, const std::string& id) {
  LiveSessions& live = *state.live_sessions();
  std::lock_guard lock(live.mutex);
  const auto it = live.sessions.find(id);
  return it == live.sessions.end() ? nullptr : it->second;
}

void stop_live_session(RuntimeState& state, const std::string& id, int32_t signal) {
  LiveSessions& live = *state.live_sessions();
  std::lock_guard lock(live.mutex);
  const auto it = live.sessions.find(id);
  if (it == live.sessions.end()) return;
  std::shared_ptr<core::session::Session> session = std::move(it->second);
  live.sessions.erase(it);
  session->kill(signal);
}

}  // namespace vimo::runtime::daemon
