// The event log and the known projects.
#include <algorithm>

#include "vimo/json.hpp"
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/timefmt.hpp"
#include "vimo/uuid.hpp"

namespace vimo::runtime::db {

namespace {

// read_event takes these columns by position, 0 to 5, so a change of order here needs the same
// change there.
constexpr const char* kEventColumns = "id, kind, subject_id, message, payload_json, created_at";
// read_project relies on this order in the same way. All five values are texts, so a swapped pair
// would still compile and silently mix up the fields.
constexpr const char* kProjectColumns = "id, name, root, created_at, updated_at";

// A stored payload that does not read as one JSON value is shown as null, never an error.
json::Value read_payload(const sqlite::Statement& row, int column) {
  // A NULL column, which append_event stores for an absent payload, ends here without reaching the
  // parser.
  if (!row.is_text(column)) return nullptr;
  try {
    return json::parse(row.text(column));
  } catch (const std::exception&) {
    return nullptr;
  }
}

EventRecord read_event(const sqlite::Statement& row) {
  EventRecord e;
  e.id = row.int64(0);
  e.kind = row.text(1);
  e.subject_id = row.opt_text(2);
  e.message = row.text(3);
  e.payload = read_payload(row, 4);
  e.created_at = row.text(5);
  return e;
}

// The statement must have its parameters bound already. Rows come back in the order of its query,
// which the two list methods choose differently.
std::vector<EventRecord> read_events(sqlite::Statement& stmt) {
  std::vector<EventRecord> events;
  while (stmt.step()) events.push_back(read_event(stmt));
  return events;
}

ProjectRecord read_project(const sqlite::Statement& row) {
  return ProjectRecord{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4)};
}

}  // namespace

// Stamps the event with the current time; the overload below does the insert.
int64_t RuntimeDb::append_event(std::string_view kind, const std::optional<std::string>& subject_id,
                                std::string_view message,
                                const std::optional<json::Value>& payload) {
  return append_event(kind, subject_id, message, payload, timefmt::now());
}

// An absent payload is stored as NULL, a given one as compact JSON text that read_payload parses
// again. The caller's time goes into created_at alone: the listings order by id, so an event with
// an earlier time still comes last.
int64_t RuntimeDb::append_event(std::string_view kind, const std::optional<std::string>& subject_id,
                                std::string_view message, const std::optional<json::Value>& payload,
                                timefmt::TimePoint at) {
  conn_
      .prepare(
          "INSERT INTO events(kind, subject_id, message, payload_json, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5)")
      .bind_text(1, kind)
      .bind_opt_text(2, subject_id)
      .bind_text(3, message)
      .bind_opt_text(4, payload ? std::optional<std::string>(json::compact(*payload)) : std::nullopt)
      .bind_text(5, timefmt::rfc3339_utc(at))
      .run();
  // Read on this connection before anyone else can use it: the id of this very event.
  return conn_.last_insert_rowid();
}

// Gives the newest events, oldest of them first. The descending query is what makes the limit keep
// the newest rows, and the reversal restores log order: with ids 1 to 10 and limit 3 it reads 10,
// 9, 8 and returns 8, 9, 10.
std::vector<EventRecord> RuntimeDb::list_events(int64_t limit) {
  auto stmt = conn_.prepare(std::string("SELECT ") + kEventColumns +
                            " FROM events ORDER BY id DESC LIMIT ?1");
  stmt.bind_int(1, limit);
  auto events = read_events(stmt);
  std::reverse(events.begin(), events.end());
  return events;
}

// Pages forward through the log: with ids 1 to 10, after 4 and limit 3 give 5, 6, 7, and passing 7
// next continues without a repeat. The id column is AUTOINCREMENT, so a deleted event's id is not
// given to a later one.
std::vector<EventRecord> RuntimeDb::list_events_after(int64_t after, int64_t limit) {
  static const std::string sql =
      std::string("SELECT ") + kEventColumns + " FROM events WHERE id > ?1 ORDER BY id ASC LIMIT ?2";
  auto stmt = conn_.prepare(sql);
  stmt.bind_int(1, after).bind_int(2, limit);
  return read_events(stmt);
}

// The root identifies a project. Saving a known root again keeps its id and creation time and
// changes only the name and the update time.
ProjectRecord RuntimeDb::upsert_project(std::string_view name, std::string_view root) {
  const std::string now = timefmt::store_now();
  std::string id;
  std::string created_at;
  {
    // The inner scope ends this statement before the insert starts, so both texts are copied into
    // the outer strings first.
    auto existing = conn_.prepare("SELECT id, created_at FROM projects WHERE root = ?1");
    existing.bind_text(1, root);
    if (existing.step()) {
      id = existing.text(0);
      created_at = existing.text(1);
    } else {
      id = uuid::new_v4();
      created_at = now;
    }
  }
  conn_
      .prepare(
          "INSERT INTO projects(id, name, root, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
          "ON CONFLICT(root) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at")
      .bind_text(1, id)
      .bind_text(2, name)
      .bind_text(3, root)
      .bind_text(4, created_at)
      .bind_text(5, now)
      .run();
  // Read back by id, which find_project_exact ranks above roots and names, so a project named like
  // this id cannot be returned instead.
  auto saved = find_project_exact(id);
  if (!saved) throw Error("project was not saved");
  return *saved;
}

// Names sort without regard to ASCII case. The root is unique, so it settles the order of projects
// with the same name.
std::vector<ProjectRecord> RuntimeDb::list_projects() {
  auto stmt = conn_.prepare(std::string("SELECT ") + kProjectColumns +
                            " FROM projects ORDER BY lower(name), root");
  std::vector<ProjectRecord> projects;
  while (stmt.step()) projects.push_back(read_project(stmt));
  return projects;
}

// Ids and roots are unique in the table, so only names can tie; among projects with the same name
// the lowest row id wins.
std::optional<ProjectRecord> RuntimeDb::find_project_exact(std::string_view text) {
  // When the text matches several projects, an id beats a root, and a root beats a name, so
  // a lookup by id never lands on another project named like that id.
  static const std::string sql = std::string("SELECT ") + kProjectColumns +
                                 " FROM projects WHERE id = ?1 OR name = ?1 OR root = ?1 "
                                 "ORDER BY CASE WHEN id = ?1 THEN 0 WHEN root = ?1 THEN 1 ELSE 2 END, "
                                 "rowid LIMIT 1";
  auto stmt = conn_.prepare(sql);
  stmt.bind_text(1, text);
  if (!stmt.step()) return std::nullopt;
  return read_project(stmt);
}

// An exact match wins over a partial one. Otherwise the shortest name containing the text, or
// whose root contains it, is taken: "api" picks "my-api" (6 characters) before "api-server" (10).
// With no exact match, an empty text makes the pattern "%%", which matches every project, so the
// shortest name is returned.
std::optional<ProjectRecord> RuntimeDb::resolve_project(std::string_view text) {
  if (auto exact = find_project_exact(text)) return exact;
  auto stmt = conn_.prepare(std::string("SELECT ") + kProjectColumns +
                            " FROM projects WHERE name LIKE ?1 ESCAPE '\\' OR root LIKE ?1 ESCAPE '\\' "
                            "ORDER BY length(name), lower(name) LIMIT 1");
  // The pattern escapes its wildcards with a backslash, which the ESCAPE clauses declare: "a_b"
  // becomes "%a\_b%" and does not match "axb".
  stmt.bind_text(1, like_contains_pattern(text));
  if (!stmt.step()) return std::nullopt;
  return read_project(stmt);
}

// None when no id is stored and also when the stored text matches no project.
std::optional<ProjectRecord> RuntimeDb::active_project() {
  const auto id = meta("active_project_id");
  if (!id) return std::nullopt;
  return find_project_exact(*id);
}

}  // namespace vimo::runtime::db
