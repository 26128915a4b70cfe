// The Kanban board (columns and cards) and workflow runs.
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::runtime::db {

namespace {

// The order is shared by read_workflow, which reads positions 0 to 17, and insert_workflow, which
// binds the same columns as ?1 to ?18. A new column must be added in all three places.
// dispatch_started is left out on purpose of neither: it has its own reader and writer below.
constexpr const char* kWorkflowColumns =
    "id, kind, project, feature, task, mode, layout, engine, state, coordinator_todo_id, label, "
    "crafted, note, reason, architect_session_id, worker_session_id, created_at, updated_at";

WorkflowRecord read_workflow(const sqlite::Statement& row) {
  WorkflowRecord w;
  w.id = row.text(0);
  w.kind = row.text(1);
  w.project = row.opt_text(2);
  w.feature = row.text(3);
  w.task = row.text(4);
  w.mode = row.opt_text(5);
  w.layout = row.opt_text(6);
  w.engine = row.opt_text(7);
  w.state = row.text(8);
  w.coordinator_todo_id = row.opt_text(9);
  w.label = row.opt_text(10);
  w.crafted = row.opt_text(11);
  w.note = row.opt_text(12);
  w.reason = row.opt_text(13);
  w.architect_session_id = row.opt_text(14);
  w.worker_session_id = row.opt_text(15);
  w.created_at = row.text(16);
  w.updated_at = row.text(17);
  return w;
}

// An absent filter lets every run through; when both are given, both must match exactly.
bool passes(const WorkflowRecord& run, const OptText& project, const OptText& state) {
  // A run without a project never passes a project filter.
  if (project && run.project != project) return false;
  if (state && run.state != *state) return false;
  return true;
}

}  // namespace

// Columns with the same order_index keep the order in which their rows were numbered. The record
// is filled by position, so the SELECT order must follow its fields.
std::vector<KanbanColumnRecord> RuntimeDb::kanban_columns() {
  auto stmt = conn_.prepare(
      "SELECT column_key, title, lane_kind, order_index FROM kanban_columns "
      "ORDER BY order_index ASC, rowid ASC");
  std::vector<KanbanColumnRecord> columns;
  while (stmt.step()) {
    columns.push_back(KanbanColumnRecord{stmt.text(0), stmt.text(1), stmt.text(2), stmt.int64(3)});
  }
  return columns;
}

// A new key goes to the end of the board. MAX over no rows is NULL, which COALESCE turns into -1,
// so the first column gets 0; after the five seeded columns, 0 to 4, the next gets 5.
void RuntimeDb::add_kanban_column(std::string_view key, std::string_view title, std::string_view kind) {
  auto next = conn_.prepare("SELECT COALESCE(MAX(order_index), -1) + 1 FROM kanban_columns");
  // An aggregate without GROUP BY yields exactly one row even for an empty table, so the result of
  // the step needs no test.
  next.step();
  const int64_t order = next.int64(0);
  // An existing key keeps its place on the board.
  conn_
      .prepare(
          "INSERT INTO kanban_columns(column_key, title, lane_kind, order_index) "
          "VALUES (?1, ?2, ?3, ?4) "
          "ON CONFLICT(column_key) DO UPDATE SET title = excluded.title, lane_kind = excluded.lane_kind")
      .bind_text(1, key)
      .bind_text(2, title)
      .bind_text(3, kind)
      .bind_int(4, order)
      .run();
}

// The session id doubles as the card id, so a session has one card here and moving it again
// updates that row instead of adding another. A first move creates the card with both times equal;
// later moves leave created_at and order_index alone. Title, agent and team are refreshed from the
// session each time, and an absent agent or team clears the stored one.
void RuntimeDb::move_kanban_card(const SessionRecord& session, std::string_view lane) {
  conn_
      .prepare(
          "INSERT INTO kanban_cards(id, title, lane_key, session_id, agent, team, order_index, "
          "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?7) "
          "ON CONFLICT(id) DO UPDATE SET title = excluded.title, lane_key = excluded.lane_key, "
          "session_id = excluded.session_id, agent = excluded.agent, team = excluded.team, "
          "updated_at = excluded.updated_at")
      .bind_text(1, session.id)
      .bind_text(2, session.title)
      .bind_text(3, lane)
      .bind_text(4, session.id)
      .bind_opt_text(5, session.agent_name)
      .bind_opt_text(6, session.team_name)
      .bind_text(7, timefmt::store_now())
      .run();
}

// Maps session id to lane key. The session_id column may be NULL, and such cards are filtered out
// because they have no key for the map. If several cards name one session, the row read last
// decides.
std::map<std::string, std::string> RuntimeDb::kanban_card_lanes() {
  auto stmt = conn_.prepare("SELECT session_id, lane_key FROM kanban_cards WHERE session_id IS NOT NULL");
  std::map<std::string, std::string> lanes;
  while (stmt.step()) lanes[stmt.text(0)] = stmt.text(1);
  return lanes;
}

// Inserts a run or overwrites the one with the same id. On a conflict the kind and created_at keep
// their first values, while the other listed columns take the record's, so an absent text clears
// what was stored; update_workflow keeps it instead. The update time also comes from the record
// and is not stamped here. dispatch_started is not touched.
void RuntimeDb::insert_workflow(const WorkflowRecord& r) {
  conn_
      .prepare(std::string("INSERT INTO workflows(") + kWorkflowColumns +
               ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
               "?17, ?18) ON CONFLICT(id) DO UPDATE SET project = excluded.project, "
               "feature = excluded.feature, task = excluded.task, mode = excluded.mode, "
               "layout = excluded.layout, engine = excluded.engine, state = excluded.state, "
               "coordinator_todo_id = excluded.coordinator_todo_id, label = excluded.label, "
               "crafted = excluded.crafted, note = excluded.note, reason = excluded.reason, "
               "architect_session_id = excluded.architect_session_id, "
               "worker_session_id = excluded.worker_session_id, updated_at = excluded.updated_at")
      .bind_text(1, r.id)
      .bind_text(2, r.kind)
      .bind_opt_text(3, r.project)
      .bind_text(4, r.feature)
      .bind_text(5, r.task)
      .bind_opt_text(6, r.mode)
      .bind_opt_text(7, r.layout)
      .bind_opt_text(8, r.engine)
      .bind_text(9, r.state)
      .bind_opt_text(10, r.coordinator_todo_id)
      .bind_opt_text(11, r.label)
      .bind_opt_text(12, r.crafted)
      .bind_opt_text(13, r.note)
      .bind_opt_text(14, r.reason)
      .bind_opt_text(15, r.architect_session_id)
      .bind_opt_text(16, r.worker_session_id)
      .bind_text(17, r.created_at)
      .bind_text(18, r.updated_at)
      .run();
}

// The state is replaced on every call, and the update time is stamped here. Only NULL counts as
// absent for COALESCE: with note "ok" stored, no note leaves "ok", but an empty note replaces it
// with an empty text. This method therefore cannot set a text back to NULL. An id that matches no
// row changes nothing.
void RuntimeDb::update_workflow(std::string_view id, std::string_view state, const OptText& crafted,
                                const OptText& note, const OptText& reason,
                                const OptText& architect_session_id,
                                const OptText& worker_session_id) {
  // COALESCE: a given text replaces the stored one, an absent one never clears it.
  conn_
      .prepare(
          "UPDATE workflows SET state = ?2, crafted = COALESCE(?3, crafted), "
          "note = COALESCE(?4, note), reason = COALESCE(?5, reason), "
          "architect_session_id = COALESCE(?6, architect_session_id), "
          "worker_session_id = COALESCE(?7, worker_session_id), updated_at = ?8 WHERE id = ?1")
      .bind_text(1, id)
      .bind_text(2, state)
      .bind_opt_text(3, crafted)
      .bind_opt_text(4, note)
      .bind_opt_text(5, reason)
      .bind_opt_text(6, architect_session_id)
      .bind_opt_text(7, worker_session_id)
      .bind_text(8, timefmt::store_now())
      .run();
}

// An unknown id gives none and no error; lookup_run is where that becomes a message for the
// client.
std::optional<WorkflowRecord> RuntimeDb::get_workflow(std::string_view id) {
  auto stmt = conn_.prepare(std::string("SELECT ") + kWorkflowColumns + " FROM workflows WHERE id = ?1");
  stmt.bind_text(1, id);
  if (!stmt.step()) return std::nullopt;
  return read_workflow(stmt);
}

// The query narrows by kind only; project and state are checked row by row, which keeps the
// query's order. datetime() also brings times with different offsets to UTC, so runs sort by
// moment and not by text. A time it cannot read becomes NULL and sorts last.
std::vector<WorkflowRecord> RuntimeDb::list_workflows(std::string_view kind, const OptText& project,
                                                      const OptText& state) {
  // datetime() keeps whole seconds; the row id keeps runs of one second newest first.
  auto stmt = conn_.prepare(std::string("SELECT ") + kWorkflowColumns +
                            " FROM workflows WHERE kind = ?1 "
                            "ORDER BY datetime(created_at) DESC, rowid DESC");
  stmt.bind_text(1, kind);
  std::vector<WorkflowRecord> runs;
  while (stmt.step()) {
    WorkflowRecord run = read_workflow(stmt);
    if (passes(run, project, state)) runs.push_back(std::move(run));
  }
  return runs;
}

// None means either that no run has this id or that its column is NULL; the result does not tell
// the two apart. The column is not in the CREATE TABLE text: migrate() adds it, so the store must
// have been migrated before this is called.
OptText RuntimeDb::dispatch_started(std::string_view id) {
  auto stmt = conn_.prepare("SELECT dispatch_started FROM workflows WHERE id = ?1");
  stmt.bind_text(1, id);
  if (!stmt.step()) return std::nullopt;
  return stmt.opt_text(0);
}

// Absent values mean two different things here. An absent state or note keeps the stored one, but
// worker_session_id and dispatch_started are written as given, so an absent one clears the column.
// A caller that wants to keep "a,b" as the workers must pass "a,b" again.
void RuntimeDb::update_dispatch_acceptance(std::string_view id, const OptText& state, const OptText& note,
                                           const OptText& worker_session_id, const OptText& started) {
  conn_
      .prepare(
          "UPDATE workflows SET state = COALESCE(?2, state), note = COALESCE(?3, note), "
          "worker_session_id = ?4, dispatch_started = ?5, updated_at = ?6 "
          "WHERE id = ?1")
      .bind_text(1, id)
      .bind_opt_text(2, state)
      .bind_opt_text(3, note)
      .bind_opt_text(4, worker_session_id)
      .bind_opt_text(5, started)
      .bind_text(6, timefmt::store_now())
      .run();
}

}  // namespace vimo::runtime::db
