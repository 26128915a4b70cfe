/*
 * Turns the store's records into the JSON objects that replies are built from. Optional fields go
 * through or_null, so their keys stay in the object with a null value and a reader need not test
 * for missing keys. The conversions leave their record unchanged, except the one for an expiring
 * transcript chunk, which moves its texts out.
 */
#include "vimo/runtime/db/records.hpp"

#include <utility>

namespace vimo::runtime::db {

namespace {

// Both branches are wrapped as json::Value because the conditional needs one common type. A text
// that is present but empty stays an empty string and does not become null.
template <typename T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

json::Value SessionRecord::to_json() const {
  return {
      {"id", id},
      {"title", title},
      {"kind", kind},
      {"status", status},
      {"engine", or_null(engine)},
      {"command", command},
      {"args", args},
      {"cwd", or_null(cwd)},
      {"project_id", or_null(project_id)},
      {"project_root", or_null(project_root)},
      {"agent_name", or_null(agent_name)},
      {"team_name", or_null(team_name)},
      {"grid_row", or_null(grid_row)},
      {"grid_col", or_null(grid_col)},
      {"pid", or_null(pid)},
      {"created_at", created_at},
      {"updated_at", updated_at},
      {"exit_code", or_null(exit_code)},
  };
}

// The copy is a temporary, so this call picks the overload below, which may then empty it; the
// record itself stays intact.
json::Value TranscriptChunkRecord::to_json() const& { return TranscriptChunkRecord(*this).to_json(); }

// Moving spares a copy of the chunk text. Do not read the record's texts afterwards.
json::Value TranscriptChunkRecord::to_json() && {
  return {{"cursor", cursor}, {"stream", std::move(stream)}, {"chunk", std::move(chunk)},
          {"created_at", std::move(created_at)}};
}

json::Value TranscriptMatch::to_json() const {
  return {
      {"session_id", session_id}, {"title", title}, {"cursor", cursor},
      {"stream", stream},         {"chunk", chunk}, {"created_at", created_at},
  };
}

// The payload is nested as a JSON value, not as a string of JSON text.
json::Value EventRecord::to_json() const {
  return {
      {"id", id},           {"kind", kind},       {"subject_id", or_null(subject_id)},
      {"message", message}, {"payload", payload}, {"created_at", created_at},
  };
}

json::Value ProjectRecord::to_json() const {
  return {
      {"id", id}, {"name", name}, {"root", root}, {"created_at", created_at}, {"updated_at", updated_at},
  };
}

// The keys are shorter than the table's names: "key", "kind" and "order" stand for column_key,
// lane_kind and order_index.
json::Value KanbanColumnRecord::to_json() const {
  return {{"key", key}, {"title", title}, {"kind", kind}, {"order", order}};
}

// worker_session_id goes out as the stored text, so several ids appear as one comma-joined string
// and not as an array.
json::Value WorkflowRecord::to_json() const {
  return {
      {"id", id},
      {"kind", kind},
      {"project", or_null(project)},
      {"feature", feature},
      {"task", task},
      {"mode", or_null(mode)},
      {"layout", or_null(layout)},
      {"engine", or_null(engine)},
      {"state", state},
      {"coordinator_todo_id", or_null(coordinator_todo_id)},
      {"label", or_null(label)},
      {"crafted", or_null(crafted)},
      {"note", or_null(note)},
      {"reason", or_null(reason)},
      {"architect_session_id", or_null(architect_session_id)},
      {"worker_session_id", or_null(worker_session_id)},
      {"created_at", created_at},
      {"updated_at", updated_at},
  };
}

}  // namespace vimo::runtime::db
