// Event requests: the newest events, and notifications that clients add.
#include "handlers.hpp"
#include "held_view.hpp"
#include "payload.hpp"
#include "reply_fit.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon::handlers {

json::Value events_list(const Request& req) {
  const auto limit = static_cast<int64_t>(capped_count(req.payload, "limit", 80, 500));
  json::Value list = shown_events(req.state, limit);
  fit_items(list, KeepEnd::Last);
  return {{"events", std::move(list)}};
}

asio::awaitable<json::Value> events_notify(Request req) {
  const std::string title = required_string(req.payload, "title");
  const std::string body = optional_string(req.payload, "body").value_or("");
  const std::string severity = optional_string(req.payload, "severity").value_or("info");
  const json::Value payload = {{"title", title}, {"body", body}, {"severity", severity}, {"source", "runtime"}};
  check_event_fits_reply("user.broadcast", std::nullopt, title, payload);
  // Appended directly: the reply needs the id, and a failed append must fail the request.
  const int64_t id = co_await req.state.write(
      [&](db::RuntimeDb& db) { return db.append_event("user.broadcast", std::nullopt, title, payload); });
  co_return json::Value{{"id", id}, {"kind", "user.broadcast"}};
}

}  // namespace vimo::runtime::daemon::handlers
