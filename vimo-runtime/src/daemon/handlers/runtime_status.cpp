// "runtime.status": who this daemon is and what it holds.
#include "handlers.hpp"
#include "held_view.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon::handlers {

namespace {
// Paths that are not UTF-8 cannot travel as JSON strings; they are shown lossily.
std::string path_text(const std::filesystem::path& p) { return text::lossy_utf8(p.native()); }
}  // namespace

json::Value runtime_status(const Request& req) {
  RuntimeState& state = req.state;
  size_t live = 0;
  {
    std::lock_guard lock(state.live_sessions()->mutex);
    live = state.live_sessions()->sessions.size();
  }
  const json::Value held = held_records_status(state);
  // One read transaction for both reads: the file's read lock is taken once.
  return state.with_db([&](db::RuntimeDb& store) {
    return store.in_read_transaction([&](db::RuntimeDb& db) {
      json::Value data = json::Value::object();
      data["runtime_id"] = state.runtime_id();
      data["profile"] = state.paths().profile;
      data["socket"] = path_text(state.paths().socket);
      data["db"] = path_text(state.paths().db);
      data["schema_version"] = db.schema_version();
      data["live_sessions"] = live;
      const auto project = db.active_project();
      data["active_project"] = project ? project->to_json() : json::Value(nullptr);
      // Answered records the store does not hold yet, and why.
      if (!held.is_null()) data["held_records"] = held;
      return data;
    });
  });
}

}  // namespace vimo::runtime::daemon::handlers
