#include "live_session.hpp"

#include <vector>

#include "session_stop.hpp"

namespace vimo::runtime::daemon {

namespace {

std::shared_ptr<core::session::Session> take_live_session(RuntimeState& state, const std::string& id) {
  LiveSessions& live = *state.live_sessions();
  std::lock_guard lock(live.mutex);
  const auto it = live.sessions.find(id);
  if (it == live.sessions.end()) return nullptr;
  std::shared_ptr<core::session::Session> session = std::move(it->second);
  live.sessions.erase(it);
  return session;
}

}  // namespace

std::shared_ptr<core::session::Session> find_live_session(RuntimeState& state, const std::string& id) {
  LiveSessions& live = *state.live_sessions();
  std::lock_guard lock(live.mutex);
  const auto it = live.sessions.find(id);
  return it == live.sessions.end() ? nullptr : it->second;
}

asio::awaitable<void> stop_live_session(RuntimeState& state, const std::string& id, int32_t signal) {
  std::shared_ptr<core::session::Session> session = take_live_session(state, id);
  if (!session) co_return;
  // A braced list inside co_await trips the compiler: the list is built first.
  std::vector<std::shared_ptr<core::session::Session>> programs{std::move(session)};
  co_await end_programs(std::move(programs), signal, LastResort::Program);
}

}  // namespace vimo::runtime::daemon
