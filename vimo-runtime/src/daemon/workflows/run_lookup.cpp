// Run lookup under the store mutex, released before anything else happens.
#include "workflows/run_lookup.hpp"

#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon::workflows {

db::WorkflowRecord lookup_run(RuntimeState& state, const std::string& run_id) {
  auto run = state.with_db([&](db::RuntimeDb& db) { return db.get_workflow(run_id); });
  if (!run) throw Error("no workflow run matches " + text::quoted(run_id));
  return std::move(*run);
}

json::Value status_reply(RuntimeState& state, const std::string& run_id) {
  return {{"run", lookup_run(state, run_id).to_json()}};
}

}  // namespace vimo::runtime::daemon::workflows
