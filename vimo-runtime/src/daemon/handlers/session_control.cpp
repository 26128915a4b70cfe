// Session control: list, send, kill, delete and broadcast.
#include "handlers.hpp"
#include "live_session.hpp"
#include "vimo/runtime/daemon/payload.hpp"
#include "vimo/runtime/daemon/sessions.hpp"

namespace vimo::runtime::daemon::handlers {

namespace {

bool matches_filter(const std::optional<std::string>& filter, const std::optional<std::string>& value) {
  return !filter || (value && *value == *filter);
}

bool takes_broadcast(const db::SessionRecord& session, const std::optional<std::string>& project_root,
                     const std::optional<std::string>& team) {
  return (session.status == "running" || session.status == "waiting") &&
         matches_filter(project_root, session.project_root) && matches_filter(team, session.team_name);
}

}  // namespace

nlohmann::json session_list(const Request& req) {
  const auto sessions = req.state.with_db([](db::RuntimeDb& db) { return db.list_sessions(); });
  nlohmann::json list = nlohmann::json::array();
  for (const auto& session : sessions) list.push_back(session.to_json());
  return {{"sessions", std::move(list)}};
}

asio::awaitable<nlohmann::json> session_send(Request req) { return daemon::session_send(req.state, req.payload); }

asio::awaitable<nlohmann::json> session_kill(Request req) { return daemon::session_kill(req.state, req.payload); }

asio::awaitable<nlohmann::json> session_delete(Request req) {
  const std::string target = required_string(req.payload, "target");
  // Unlike a kill, a delete is hard unless asked otherwise.
  const bool hard = flag(req.payload, "hard", true);
  const std::string id = resolve_session(req.state, target);
  const int32_t signal = hard ? 9 : 15;
  co_await stop_live_session(req.state, id, signal);
  req.state.remove_advisor_links(id);

  const bool deleted = req.state.with_db([&](db::RuntimeDb& db) {
    const bool removed = db.delete_session(id);
    db.append_event("session.deleted", id, "session deleted", nlohmann::json{{"hard", hard}, {"signal", signal}});
    return removed;
  });
  co_return nlohmann::json{{"deleted", deleted}, {"session_id", id}};
}

asio::awaitable<nlohmann::json> session_broadcast(Request req) {
  const std::string message = required_string(req.payload, "message");
  const auto project_root = optional_string(req.payload, "project_root");
  const auto team = optional_string(req.payload, "team");
  const bool enter = flag(req.payload, "enter", true);
  const auto sessions = req.state.with_db([](db::RuntimeDb& db) { return db.list_sessions(); });

  nlohmann::json sent = nlohmann::json::array();
  for (const auto& session : sessions) {
    if (!takes_broadcast(session, project_root, team)) continue;
    try {
      nlohmann::json delivery{{"enter", enter}, {"message", message}, {"target", session.id}};
      co_await daemon::session_send(req.state, std::move(delivery));
      sent.push_back(session.id);
    } catch (const std::exception&) {
      // One session that cannot take the message does not stop the others.
    }
  }
  co_return nlohmann::json{{"sent", std::move(sent)}};
}

}  // namespace vimo::runtime::daemon::handlers
