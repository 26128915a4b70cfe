// Session control: list, send, kill, delete and broadcast.
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <vector>

#include "handlers.hpp"
#include "live_session.hpp"
#include "vimo/runtime/daemon/payload.hpp"
#include "vimo/runtime/daemon/sessions.hpp"

namespace vimo::runtime::daemon::handlers {

namespace {

// An absent filter lets everything through; a filter that is set rejects a session that has no
// value, as well as one whose value differs.
bool matches_filter(const std::optional<std::string>& filter, const std::optional<std::string>& value) {
  return !filter || (value && *value == *filter);
}

bool takes_broadcast(const db::SessionRecord& session, const std::optional<std::string>& project_root,
                     const std::optional<std::string>& team) {
  return (session.status == "running" || session.status == "waiting") &&
         matches_filter(project_root, session.project_root) && matches_filter(team, session.team_name);
}

// The deliveries of a broadcast, all under way at once: sessions that do not read their input
// then cost it one send's bound in all, not one each. One session that cannot take the message
// does not stop the others. True for each session that took it, in the order given.
asio::awaitable<std::vector<bool>> deliver_all(RuntimeState& state, const std::vector<std::string>& ids,
                                               const std::string& message, bool enter) {
  // Shared by the waiting coroutine and the completion handlers. The counter and the flags have no
  // lock, so the handlers and the waiting coroutine must not run at the same time.
  struct Deliveries {
    Deliveries(const asio::any_io_executor& executor, size_t count)
        : taken(count, false), left(count), all_done(executor, asio::steady_timer::time_point::max()) {}
    std::vector<bool> taken;
    size_t left;
    asio::steady_timer all_done;
  };
  const auto executor = co_await asio::this_coro::executor;
  const auto deliveries = std::make_shared<Deliveries>(executor, ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    nlohmann::json payload{{"enter", enter}, {"message", message}, {"target", ids[i]}};
    // Each delivery is a task of its own, and its exception arrives in the handler instead of
    // here: a null pointer means the message was taken. With three ids, left goes 3, 2, 1, 0, and
    // the handler that reaches 0 wakes the waiter, whichever session that was.
    asio::co_spawn(executor, daemon::session_send(state, std::move(payload)),
                   [deliveries, i](const std::exception_ptr& failure, const nlohmann::json&) {
                     deliveries->taken[i] = !failure;
                     if (--deliveries->left == 0) deliveries->all_done.cancel();
                   });
  }
  // Without the check, an empty id list would wait forever, as no handler would ever cancel the
  // timer; the same holds if every delivery had ended already, because cancel() wakes only a wait
  // already begun. The cancelled wait ends with an error code, which as_tuple returns as a value
  // instead of throwing.
  if (deliveries->left > 0) co_await deliveries->all_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return deliveries->taken;
}

}  // namespace

nlohmann::json session_list(const Request& req) {
  const auto sessions = req.state.with_db([](db::RuntimeDb& db) { return db.list_sessions(); });
  nlohmann::json list = nlohmann::json::array();
  for (const auto& session : sessions) list.push_back(session.to_json());
  return {{"sessions", std::move(list)}};
}

// Not a coroutine itself: it hands back the awaitable of the daemon's function. Request holds only
// references, so the state and payload passed on do not depend on the local req.
asio::awaitable<nlohmann::json> session_send(Request req) { return daemon::session_send(req.state, req.payload); }

asio::awaitable<nlohmann::json> session_kill(Request req) { return daemon::session_kill(req.state, req.payload); }

asio::awaitable<nlohmann::json> session_delete(Request req) {
  const std::string target = required_string(req.payload, "target");
  // Unlike a kill, a delete is hard unless asked otherwise.
  const bool hard = flag(req.payload, "hard", true);
  const std::string id = resolve_session(req.state, target);
  // The numbers of SIGKILL and SIGTERM; the one used is also recorded in the event.
  const int32_t signal = hard ? 9 : 15;
  // The stop comes before the links and the row are removed. If it throws, both stay, and the
  // session can still be named in another request.
  co_await stop_live_session(req.state, id, signal);
  req.state.remove_advisor_links(id);

  // The row may have gone while the stop was awaited, in which case "deleted" is false. The event
  // is appended either way.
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
  // The choice rests on the stored status and is made once: a session that starts running after
  // this read does not get the message.
  const auto sessions = req.state.with_db([](db::RuntimeDb& db) { return db.list_sessions(); });

  std::vector<std::string> selected;
  for (const auto& session : sessions)
    if (takes_broadcast(session, project_root, team)) selected.push_back(session.id);
  const std::vector<bool> taken = co_await deliver_all(req.state, selected, message, enter);
  nlohmann::json sent = nlohmann::json::array();
  // taken runs parallel to selected, so index i is the same session in both. The reply lists only
  // those that took the message; when nothing was selected it is an empty array, not an error.
  for (size_t i = 0; i < selected.size(); ++i)
    if (taken[i]) sent.push_back(selected[i]);
  co_return nlohmann::json{{"sent", std::move(sent)}};
}

}  // namespace vimo::runtime::daemon::handlers
