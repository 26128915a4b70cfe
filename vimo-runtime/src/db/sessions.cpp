// Session rows and their transcripts.
#include <algorithm>
#include <iterator>

#include "vimo/json.hpp"
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::runtime::db {

namespace {

// Keeps session rows and their transcript chunks in SQLite and turns query rows back into plain
// records. The full-row session queries share one column list, whose order fixes both the bind
// numbers on writing and the column indexes on reading. Chunks carry two numberings: a cursor that
// counts within one session, used for appending and paging, and a table-wide id, which search
// walks downwards window by window. Appends compute the next cursor inside the insert, so callers
// never supply one. All statements run on the object's one connection, conn_.
constexpr const char* kSessionColumns =
    "id, title, kind, status, engine, command, args_json, cwd, project_id, project_root, "
    "agent_name, team_name, grid_row, grid_col, pid, created_at, updated_at, exit_code, "
    "cowork_result_path, pid_boot_id, pid_start_ticks";

std::string encode_args(const std::vector<std::string>& args) {
  return json::compact(json::Value(args));
}

// A malformed list is read as no arguments rather than failing the whole row.
std::vector<std::string> decode_args(const std::string& text) {
  std::vector<std::string> args;
  try {
    // Elements are pushed as they are parsed, so text that breaks off after its first element has
    // already put that one in args when the exception arrives. The handler clears the list to
    // avoid returning a partial command line.
    json::decode(text, [&](json::Reader& r) {
      r.seq("a sequence", [&] { args.push_back(r.string()); });
    });
  } catch (const std::exception&) {
    args.clear();
  }
  return args;
}

// Indexes are zero-based positions in kSessionColumns, one less than the bind numbers in
// insert_session: id is column 0 here and ?1 there. A column added mid-list shifts every later
// number in both places. text() throws on NULL, so only columns that are always filled may be read
// with it; the others go through the opt_ readers.
SessionRecord read_session(const sqlite::Statement& row) {
  SessionRecord s;
  s.id = row.text(0);
  s.title = row.text(1);
  s.kind = row.text(2);
  s.status = row.text(3);
  s.engine = row.opt_text(4);
  s.command = row.text(5);
  s.args = decode_args(row.text(6));
  s.cwd = row.opt_text(7);
  s.project_id = row.opt_text(8);
  s.project_root = row.opt_text(9);
  s.agent_name = row.opt_text(10);
  s.team_name = row.opt_text(11);
  s.grid_row = row.opt_int64(12);
  s.grid_col = row.opt_int64(13);
  // insert_session widens the pid to 64 bits for SQLite; this cast takes it back, and a NULL
  // leaves the field empty.
  if (const auto pid = row.opt_int64(14)) s.pid = static_cast<uint32_t>(*pid);
  s.created_at = row.text(15);
  s.updated_at = row.text(16);
  s.exit_code = row.opt_int32(17);
  s.cowork_result_path = row.opt_text(18);
  s.pid_boot_id = row.opt_text(19);
  s.pid_start_ticks = row.opt_int64(20);
  return s;
}

// Expects the columns in the order cursor, stream, chunk, created_at, which the chunk queries
// below must keep.
TranscriptChunkRecord read_chunk(const sqlite::Statement& row) {
  return TranscriptChunkRecord{row.int64(0), row.text(1), row.text(2), row.text(3)};
}

// Rows stay in query order, so a caller that selects newest first has to reverse the result
// itself.
std::vector<TranscriptChunkRecord> read_chunks(sqlite::Statement& stmt) {
  std::vector<TranscriptChunkRecord> chunks;
  while (stmt.step()) chunks.push_back(read_chunk(stmt));
  return chunks;
}

// Integer binds take 64 bits; an empty value stays empty and is stored as NULL.
std::optional<int64_t> widen(std::optional<int32_t> v) {
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

}  // namespace

// An id that already exists is updated in place. created_at is left out of the update list, so the
// first value stays, and the row keeps its rowid and with it its place in list_sessions. Every
// other column is overwritten, even with NULL when an optional field is empty, so callers must
// pass a complete record rather than just the changes.
void RuntimeDb::insert_session(const SessionRecord& r) {
  auto stmt = conn_.prepare(std::string("INSERT INTO sessions(") + kSessionColumns +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                            "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21) "
                            "ON CONFLICT(id) DO UPDATE SET title = excluded.title, "
                            "kind = excluded.kind, status = excluded.status, "
                            "engine = excluded.engine, command = excluded.command, "
                            "args_json = excluded.args_json, cwd = excluded.cwd, "
                            "project_id = excluded.project_id, "
                            "project_root = excluded.project_root, "
                            "agent_name = excluded.agent_name, team_name = excluded.team_name, "
                            "grid_row = excluded.grid_row, grid_col = excluded.grid_col, "
                            "pid = excluded.pid, updated_at = excluded.updated_at, "
                            "exit_code = excluded.exit_code, "
                            "cowork_result_path = excluded.cowork_result_path, "
                            "pid_boot_id = excluded.pid_boot_id, pid_start_ticks = excluded.pid_start_ticks");
  // bind_text copies its value, which is what lets the temporary string from encode_args be bound
  // here.
  stmt.bind_text(1, r.id)
      .bind_text(2, r.title)
      .bind_text(3, r.kind)
      .bind_text(4, r.status)
      .bind_opt_text(5, r.engine)
      .bind_text(6, r.command)
      .bind_text(7, encode_args(r.args))
      .bind_opt_text(8, r.cwd)
      .bind_opt_text(9, r.project_id)
      .bind_opt_text(10, r.project_root)
      .bind_opt_text(11, r.agent_name)
      .bind_opt_text(12, r.team_name)
      .bind_opt_int(13, r.grid_row)
      .bind_opt_int(14, r.grid_col)
      .bind_opt_int(15, r.pid ? std::optional<int64_t>(*r.pid) : std::nullopt)
      .bind_text(16, r.created_at)
      .bind_text(17, r.updated_at)
      .bind_opt_int(18, widen(r.exit_code))
      .bind_opt_text(19, r.cowork_result_path)
      .bind_opt_text(20, r.pid_boot_id)
      .bind_opt_int(21, r.pid_start_ticks)
      .run();
}

std::optional<SessionRecord> RuntimeDb::get_session(std::string_view id) {
  static const std::string sql = std::string("SELECT ") + kSessionColumns + " FROM sessions WHERE id = ?1";
  auto stmt = conn_.prepare(sql);
  stmt.bind_text(1, id);
  if (!stmt.step()) return std::nullopt;
  return read_session(stmt);
}

std::vector<SessionRecord> RuntimeDb::list_sessions() {
  // datetime() keeps whole seconds; the row id keeps sessions of one second in a stable
  // newest-first order.
  static const std::string sql =
      std::string("SELECT ") + kSessionColumns + " FROM sessions ORDER BY datetime(created_at) DESC, rowid DESC";
  auto stmt = conn_.prepare(sql);
  std::vector<SessionRecord> sessions;
  while (stmt.step()) sessions.push_back(read_session(stmt));
  return sessions;
}

// Reads just the fields LiveSessionRow needs, in no particular order. A session counts as live by
// its stored status alone; no process is looked up here.
std::vector<LiveSessionRow> RuntimeDb::live_sessions() {
  auto stmt = conn_.prepare(
      "SELECT id, pid, pid_boot_id, pid_start_ticks, created_at, updated_at FROM sessions "
      "WHERE status IN ('running', 'waiting')");
  std::vector<LiveSessionRow> rows;
  while (stmt.step()) {
    // The pid starts empty because column 1 may be NULL and needs narrowing; the next line fills
    // it.
    LiveSessionRow row{stmt.text(0), std::nullopt, stmt.opt_text(2), stmt.opt_int64(3), stmt.text(4), stmt.text(5)};
    if (const auto pid = stmt.opt_int64(1)) row.pid = static_cast<uint32_t>(*pid);
    rows.push_back(std::move(row));
  }
  return rows;
}

void RuntimeDb::update_session_status(std::string_view id, std::string_view status,
                                      std::optional<int32_t> exit_code) {
  update_session_status(id, status, exit_code, timefmt::now());
}

// The exit code is always written, so passing none clears one stored earlier. An unknown id
// matches no row and passes silently.
void RuntimeDb::update_session_status(std::string_view id, std::string_view status,
                                      std::optional<int32_t> exit_code, timefmt::TimePoint at) {
  conn_.prepare("UPDATE sessions SET status = ?2, exit_code = ?3, updated_at = ?4 WHERE id = ?1")
      .bind_text(1, id)
      .bind_text(2, status)
      .bind_opt_int(3, widen(exit_code))
      .bind_text(4, timefmt::rfc3339_utc(at))
      .run();
}

// Dependent rows go before the session they refer to. Cards are matched by their session_id or by
// their own id being equal to the session's. The result speaks only for the sessions row: it is
// false for an unknown id, even if chunks or cards were removed.
bool RuntimeDb::delete_session(std::string_view id) {
  conn_.prepare("DELETE FROM transcript_chunks WHERE session_id = ?1").bind_text(1, id).run();
  conn_.prepare("DELETE FROM kanban_cards WHERE session_id = ?1 OR id = ?1").bind_text(1, id).run();
  // RETURNING tells whether this very statement removed the row.
  auto stmt = conn_.prepare("DELETE FROM sessions WHERE id = ?1 RETURNING id");
  stmt.bind_text(1, id);
  bool deleted = false;
  while (stmt.step()) deleted = true;
  return deleted;
}

GridPosition RuntimeDb::next_grid_position() {
  auto stmt = conn_.prepare("SELECT COUNT(*) FROM sessions");
  // COUNT(*) yields exactly one row even for an empty table, so the result of the step needs no
  // check.
  stmt.step();
  const int64_t n = stmt.int64(0);
  // Fills rows of four, counting from 1: with 0 sessions the result is {1, 1}, with 3 it is {1,
  // 4}, and with 4 it wraps to {2, 1}.
  return GridPosition{n / 4 + 1, n % 4 + 1};
}

namespace {

// The cursor is computed inside the INSERT itself, which holds the write lock, so writers on
// other connections can never be handed the same cursor.
constexpr std::string_view kAppendChunk =
    "INSERT INTO transcript_chunks(session_id, stream, chunk, created_at, cursor) "
    "SELECT ?1, ?2, ?3, ?4, COALESCE(MAX(cursor), 0) + 1 "
    "FROM transcript_chunks WHERE session_id = ?1 RETURNING cursor";

// Binds and runs kAppendChunk, returning the new cursor. MAX over no rows is NULL, which COALESCE
// turns into 0, so a session's first chunk gets cursor 1; after a highest cursor of 7 comes 8. The
// chunk is bound without a copy and must stay alive until the statement is reset or dropped.
int64_t run_append(sqlite::Statement& stmt, std::string_view session_id, std::string_view stream,
                   std::string_view chunk, timefmt::TimePoint at = timefmt::now()) {
  const std::string created_at = timefmt::rfc3339_utc(at);
  stmt.bind_text(1, session_id).bind_text(2, stream).bind_text_in_place(3, chunk).bind_text(4, created_at);
  std::optional<int64_t> cursor;
  // Step to the end: a constraint failure (an unknown session) surfaces only there.
  while (stmt.step()) cursor = stmt.int64(0);
  if (!cursor) throw Error("transcript chunk was not inserted");
  return *cursor;
}

}  // namespace

int64_t RuntimeDb::append_transcript(std::string_view session_id, std::string_view stream,
                                     std::string_view chunk) {
  // Not a kept statement: measured with four writers on one file, reusing it cut their total
  // throughput to about half, while a prepare per append (outside the write lock) keeps
  // them at or above one writer's rate.
  auto stmt = conn_.prepare_single_use(kAppendChunk);
  // The statement dies when this method returns, so the caller's chunk need only outlive the call.
  return run_append(stmt, session_id, stream, chunk);
}

int64_t RuntimeDb::append_transcript(std::string_view session_id, std::string_view stream,
                                     std::string_view chunk, timefmt::TimePoint at) {
  auto stmt = conn_.prepare_single_use(kAppendChunk);
  return run_append(stmt, session_id, stream, chunk, at);
}

// Appends all chunks or none and returns the last cursor, or 0 for an empty list. Three chunks
// added to a session whose highest cursor is 4 get 5, 6 and 7, and 7 is returned.
int64_t RuntimeDb::append_transcripts(std::string_view session_id, std::string_view stream,
                                      const std::vector<std::string_view>& chunks) {
  // Prepared before the write lock is taken, for the same reason as above.
  auto stmt = conn_.prepare_single_use(kAppendChunk);
  // Holding the write lock for the whole loop keeps the cursors consecutive, since no other writer
  // can get in between. If an append throws, the destructor rolls back the earlier ones.
  sqlite::Transaction tx(conn_, sqlite::Transaction::Mode::Immediate);
  int64_t cursor = 0;
  for (const std::string_view chunk : chunks) {
    cursor = run_append(stmt, session_id, stream, chunk);
    // SQLite refuses new binds on a statement that has been stepped and not reset. The reset also
    // drops the pointer to the chunk just written.
    stmt.reset();
  }
  tx.commit();
  return cursor;
}

// Selecting in descending order lets LIMIT pick the newest chunks; the reversal then returns them
// oldest first. With cursors 1 to 10 and a limit of 3, the query reads 10, 9, 8 and the caller
// gets 8, 9, 10.
std::vector<TranscriptChunkRecord> RuntimeDb::transcript_tail(std::string_view session_id,
                                                              int64_t limit) {
  auto stmt = conn_.prepare(
      "SELECT cursor, stream, chunk, created_at FROM transcript_chunks "
      "WHERE session_id = ?1 ORDER BY cursor DESC LIMIT ?2");
  stmt.bind_text(1, session_id).bind_int(2, limit);
  auto chunks = read_chunks(stmt);
  std::reverse(chunks.begin(), chunks.end());
  return chunks;
}

// Pages backwards: before_cursor is excluded, so passing the first cursor of the page in hand
// gives the one before it. From 8 with a limit of 3, the result is 5, 6, 7.
std::vector<TranscriptChunkRecord> RuntimeDb::transcript_before(std::string_view session_id, int64_t before_cursor,
                                                                int64_t limit) {
  auto stmt = conn_.prepare(
      "SELECT cursor, stream, chunk, created_at FROM transcript_chunks "
      "WHERE session_id = ?1 AND cursor < ?2 ORDER BY cursor DESC LIMIT ?3");
  stmt.bind_text(1, session_id).bind_int(2, before_cursor).bind_int(3, limit);
  auto chunks = read_chunks(stmt);
  std::reverse(chunks.begin(), chunks.end());
  return chunks;
}

std::optional<std::string> RuntimeDb::last_screen_chunk(std::string_view session_id) {
  // The stream is written out, not bound, so that the screen chunks' own index serves it.
  auto stmt = conn_.prepare(
      "SELECT chunk FROM transcript_chunks WHERE session_id = ?1 AND stream = 'screen' "
      "ORDER BY cursor DESC LIMIT 1");
  stmt.bind_text(1, session_id);
  if (!stmt.step()) return std::nullopt;
  return stmt.text(0);
}

// Pages forwards, already oldest first, so nothing is reversed. after_cursor is excluded: pass the
// last cursor seen to continue, or 0 to start from the beginning, as cursors start at 1.
std::vector<TranscriptChunkRecord> RuntimeDb::transcript_after(std::string_view session_id,
                                                               int64_t after_cursor, int64_t limit) {
  auto stmt = conn_.prepare(
      "SELECT cursor, stream, chunk, created_at FROM transcript_chunks "
      "WHERE session_id = ?1 AND cursor > ?2 ORDER BY cursor ASC LIMIT ?3");
  stmt.bind_text(1, session_id).bind_int(2, after_cursor).bind_int(3, limit);
  return read_chunks(stmt);
}

// Collects matches newest first across all sessions, one window at a time, until the limit is
// reached or no older chunk remains. A negative limit means no cap, and 0 returns nothing without
// querying a window.
std::vector<TranscriptMatch> RuntimeDb::search_transcripts(std::string_view query, int64_t limit) {
  std::vector<TranscriptMatch> matches;
  for (int64_t before = search_start(); before > 0 && (limit < 0 || int64_t(matches.size()) < limit);) {
    // Each window may return only what is still wanted: with a limit of 10 and 4 matches held, 6.
    // SQLite reads -1 as no limit.
    const int64_t left = limit < 0 ? -1 : limit - int64_t(matches.size());
    SearchWindow window = search_transcripts_window(query, left, before);
    std::move(window.matches.begin(), window.matches.end(), std::back_inserter(matches));
    before = window.next_before;
  }
  return matches;
}

// Gives one past the highest id, because the window's upper bound is exclusive. An empty table
// gives 0, which stops the search loop before its first pass.
int64_t RuntimeDb::search_start() {
  auto stmt = conn_.prepare("SELECT MAX(id) FROM transcript_chunks");
  if (!stmt.step() || stmt.is_null(0)) return 0;
  return stmt.int64(0) + 1;
}

RuntimeDb::SearchWindow RuntimeDb::search_transcripts_window(std::string_view query, int64_t limit,
                                                             int64_t before) {
  // The window covers ids from lowest up to but excluding before, and is clamped at 0. If
  // kSearchWindow were 1000, a before of 2500 would scan 1500 to 2499.
  const int64_t lowest = before > kSearchWindow ? before - kSearchWindow : 0;
  auto stmt = conn_.prepare(
      "SELECT t.session_id, s.title, t.cursor, t.stream, t.chunk, t.created_at "
      "FROM transcript_chunks t LEFT JOIN sessions s ON s.id = t.session_id "
      "WHERE t.id < ?3 AND t.id >= ?4 AND t.chunk LIKE ?1 ESCAPE '\\' ORDER BY t.id DESC LIMIT ?2");
  stmt.bind_text(1, like_contains_pattern(query)).bind_int(2, limit).bind_int(3, before).bind_int(4, lowest);
  SearchWindow window;
  // The left join keeps chunks that have no session row; their title becomes an empty string.
  while (stmt.step()) {
    window.matches.push_back(TranscriptMatch{stmt.text(0), stmt.opt_text(1).value_or(""), stmt.int64(2),
                                             stmt.text(3), stmt.text(4), stmt.text(5)});
  }
  // Ids left by deleted sessions are skipped in one step rather than window by window.
  auto older = conn_.prepare("SELECT MAX(id) FROM transcript_chunks WHERE id < ?1");
  older.bind_int(1, lowest);
  // Continues just above the nearest older id: if lowest is 1500 and the next id below it is 320,
  // next_before is 321. It is measured from the window's lower edge, not from the last match
  // returned. With nothing older it keeps its initial value, which must not be positive or the
  // search loop would not end.
  if (older.step() && !older.is_null(0)) window.next_before = older.int64(0) + 1;
  return window;
}

}  // namespace vimo::runtime::db
