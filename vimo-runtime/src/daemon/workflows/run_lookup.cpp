// Run lookup under the store mutex, released before anything else happens.
#include "workflows/run_lookup.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "live_session.hpp"

#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon::workflows {

// The optional comes out of with_db before it is tested, so the error text for an unknown id is
// built after the query has finished.
db::WorkflowRecord lookup_run(RuntimeState& state, const std::string& run_id) {
  auto run = state.with_db([&](db::RuntimeDb& db) { return db.get_workflow(run_id); });
  if (!run) throw Error("no workflow run matches " + text::quoted(run_id));
  return std::move(*run);
}

// Empty pieces are skipped: "a,,b," gives a and b, and an empty stored text gives no id, just like
// an absent one.
std::vector<std::string> worker_ids(const db::OptText& stored) {
  std::vector<std::string> ids;
  if (!stored) return ids;
  size_t start = 0;
  for (;;) {
    const size_t comma = stored->find(',', start);
    std::string id = stored->substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!id.empty()) ids.push_back(std::move(id));
    if (comma == std::string::npos) return ids;
    start = comma + 1;
  }
}

// For non-empty ids without commas, worker_ids reads back the same list. No id gives none, not an
// empty text.
db::OptText worker_text(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

std::vector<std::string> with_ids(std::vector<std::string> ids, const std::vector<std::string>& more) {
  // A run's record may hold many thousands: one look-up each, not one pass each.
  std::unordered_set<std::string_view> held(ids.begin(), ids.end());
  // New ids wait here because held views the strings inside ids: growing ids during the loop could
  // move them and leave the views dangling. With ids {a, b} and more {b, c, c} only c is added,
  // once.
  std::vector<std::string> added;
  for (const std::string& id : more)
    if (held.insert(id).second) added.push_back(id);
  ids.insert(ids.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  return ids;
}

// Stops at the first live session; an empty list gives false.
bool any_live(RuntimeState& state, const std::vector<std::string>& ids) {
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return find_live_session(state, id) != nullptr; });
}

json::Value status_reply(RuntimeState& state, const std::string& run_id) {
  return {{"run", lookup_run(state, run_id).to_json()}};
}

}  // namespace vimo::runtime::daemon::workflows
