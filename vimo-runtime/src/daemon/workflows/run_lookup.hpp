#pragma once
// Finding a workflow run by id, the sessions on its record, and the reply every run request
// ends with.
#include <string>
#include <vector>

#include "state.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/db/records.hpp"

namespace vimo::runtime::daemon::workflows {

// The run with exactly this id; throws "no workflow run matches \"<id>\"" or the store's error.
db::WorkflowRecord lookup_run(RuntimeState& state, const std::string& run_id);

// The session ids of the stored worker text, in their order: a dispatch run lists all its
// phase sessions there, joined by commas.
std::vector<std::string> worker_ids(const db::OptText& stored);
// The worker text for these ids; none for no id.
db::OptText worker_text(const std::vector<std::string>& ids);
// `ids` with every id of `more` that is not among them yet appended, in order.
std::vector<std::string> with_ids(std::vector<std::string> ids, const std::vector<std::string>& more);

// Whether one of these sessions is live (a stopping session still is).
bool any_live(RuntimeState& state, const std::vector<std::string>& ids);

// {"run": <record>} for the run as it is stored now.
json::Value status_reply(RuntimeState& state, const std::string& run_id);

}  // namespace vimo::runtime::daemon::workflows
