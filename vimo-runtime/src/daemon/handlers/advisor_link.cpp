// "advisor.link": an advisor session that receives reports of an executioner's output.
#include "handlers.hpp"
#include "payload.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon::handlers {

namespace {

// Checks both sessions are live; the map is released before the links are touched.
void require_live(RuntimeState& state, const std::string& executioner_id, const std::string& advisor_id) {
  auto& live = *state.live_sessions();
  std::lock_guard lock(live.mutex);
  // The executioner is looked up first, so when neither session is live the error names the
  // executioner.
  if (!live.sessions.contains(executioner_id))
    throw Error("executioner session " + executioner_id + " is not live");
  if (!live.sessions.contains(advisor_id)) throw Error("advisor session " + advisor_id + " is not live");
}

}  // namespace

asio::awaitable<json::Value> advisor_link(Request req) {
  const std::string executioner_ref = required_string(req.payload, "executioner_id");
  const std::string advisor_ref = required_string(req.payload, "advisor_id");
  const std::string executioner_id = resolve_session(req.state, executioner_ref);
  const std::string advisor_id = resolve_session(req.state, advisor_ref);
  // The resolved ids are compared, not the texts as typed: an id prefix and a title word can name
  // the same session, and only the ids show it.
  if (executioner_id == advisor_id) throw Error("advisor.link requires two different sessions");
  // Resolving finds stored sessions, which may have ended, so being live is a check of its own.
  require_live(req.state, executioner_id, advisor_id);
  {
    // The inner block gives up the mutex before the co_await below; otherwise it would stay locked
    // while this task is suspended.
    auto& links = *req.state.advisor_links();
    std::lock_guard lock(links.mutex);
    // Links are keyed by executioner: linking again replaces the earlier advisor and empties the
    // second field, while one advisor may stand under several executioners.
    links.links[executioner_id] = AdvisorLink{advisor_id, ""};
  }
  const json::Value linked{{"advisor_id", advisor_id}};
  co_await req.state.append_event("advisor.linked", executioner_id, "advisor linked to executioner", linked);
  co_return json::Value{{"advisor_id", advisor_id}, {"executioner_id", executioner_id}};
}

}  // namespace vimo::runtime::daemon::handlers
