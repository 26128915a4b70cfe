#pragma once
// Finding a workflow run by id, and the reply every run request ends with.
#include <string>

#include "state.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/db/records.hpp"

namespace vimo::runtime::daemon::workflows {

// The run with exactly this id; throws "no workflow run matches \"<id>\"" or the store's error.
db::WorkflowRecord lookup_run(RuntimeState& state, const std::string& run_id);

// {"run": <record>} for the run as it is stored now.
json::Value status_reply(RuntimeState& state, const std::string& run_id);

}  // namespace vimo::runtime::daemon::workflows
