#pragma once
// The runtime store: one SQLite connection on a profile's runtime.sqlite, and every query the
// daemon runs. A RuntimeDb is used by one thread at a time; threads that share one serialise
// access themselves. Statements run in autocommit mode, except a recorder's batch of chunks
// (one write transaction) and the reads grouped by in_read_transaction; errors are vimo::Error
// with SQLite's message.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/runtime/db/records.hpp"
#include "vimo/runtime/db/sqlite.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::runtime::db {

inline constexpr int64_t kSchemaVersion = 5;
inline constexpr int kBusyTimeoutMs = 5000;

struct GridPosition {
  int64_t row = 0;
  int64_t col = 0;
  bool operator==(const GridPosition&) const = default;
};

class RuntimeDb {
 public:
  // Creates the parent directory when needed, opens or creates the file, sets the pragmas
  // and migrates to the current schema.
  static RuntimeDb open(const std::filesystem::path& path);
  // Opens a store that `open` has set up, for reads alone: nothing is created or migrated, and
  // any write fails. With the store's write-ahead log its reads run while others write.
  static RuntimeDb open_for_reading(const std::filesystem::path& path);

  RuntimeDb(RuntimeDb&&) noexcept = default;
  RuntimeDb& operator=(RuntimeDb&&) noexcept = default;
  RuntimeDb(const RuntimeDb&) = delete;
  RuntimeDb& operator=(const RuntimeDb&) = delete;

  // --- schema and meta ---
  void migrate();
  std::optional<std::string> meta(std::string_view key);
  void set_meta(std::string_view key, std::string_view value);
  // The keys that begin with `prefix`, with their values, in key order.
  std::vector<std::pair<std::string, std::string>> meta_with_prefix(std::string_view prefix);
  void delete_meta(std::string_view key);
  // 0 when absent or not a decimal integer.
  int64_t schema_version();
  // Generated and stored on the first call.
  std::string runtime_id();
  // Bounds this connection's page cache (SQLite's default is about 2 MiB).
  void limit_page_cache(int kib);
  // Hands back the memory of this connection's page cache while it is not needed.
  void release_memory();
  // For the one connection that writes while others read at length: it never checkpoints,
  // and each commit reports the pages in the log to `on_log` (on the committing thread), for
  // a checkpointer that never holds this connection's commits up.
  void leave_checkpoints_to(std::function<void(int pages)> on_log);
  // One checkpoint that waits for no reader and no writer.
  sqlite::Connection::LogCheckpoint checkpoint_passive();
  // A lock held by another connection fails the statement at once instead of being waited for.
  void never_wait_for_locks();
  // Locks are waited for until `deadline` at the latest (sqlite.hpp); none: the time-out alone.
  void wait_for_locks_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    conn_.wait_for_locks_until(deadline);
  }

  // --- sessions and transcripts ---
  void insert_session(const SessionRecord& record);
  std::optional<SessionRecord> get_session(std::string_view id);
  std::vector<SessionRecord> list_sessions();
  // The rows whose status says the session is alive ("running" or "waiting").
  std::vector<LiveSessionRow> live_sessions();
  void update_session_status(std::string_view id, std::string_view status,
                             std::optional<int32_t> exit_code);
  // The same, the row's update time being `at` (when what it records happened).
  void update_session_status(std::string_view id, std::string_view status,
                             std::optional<int32_t> exit_code, timefmt::TimePoint at);
  bool delete_session(std::string_view id);
  GridPosition next_grid_position();
  int64_t append_transcript(std::string_view session_id, std::string_view stream,
                            std::string_view chunk);
  // The same for a chunk that came at `at`, stored later.
  int64_t append_transcript(std::string_view session_id, std::string_view stream,
                            std::string_view chunk, timefmt::TimePoint at);
  // Appends the chunks in order in one transaction: all of them are stored, or (on any
  // failure, which is rethrown) none. Returns the last cursor.
  int64_t append_transcripts(std::string_view session_id, std::string_view stream,
                             const std::vector<std::string_view>& chunks);
  // Runs `read` inside one read transaction, so that its queries see one snapshot and take
  // the file's read lock once.
  template <class F>
  auto in_read_transaction(F&& read) {
    sqlite::Transaction tx(conn_, sqlite::Transaction::Mode::Deferred);
    auto result = read(*this);
    tx.commit();
    return result;
  }
  // Runs `write` inside one write transaction: all it writes is stored, or (on a failure,
  // which is rethrown) none of it.
  template <class F>
  void in_write_transaction(F&& write) {
    sqlite::Transaction tx(conn_, sqlite::Transaction::Mode::Immediate);
    write(*this);
    tx.commit();
  }
  // Inside a transaction: runs `write` so that its failure, rethrown, undoes only what it
  // wrote. A failure that ends the whole transaction (a full disk) undoes it all.
  void in_savepoint(const std::function<void(RuntimeDb&)>& write);
  std::vector<TranscriptChunkRecord> transcript_tail(std::string_view session_id, int64_t limit);
  // The session's newest `limit` chunks with cursors below `before_cursor`, in ascending
  // cursor order.
  std::vector<TranscriptChunkRecord> transcript_before(std::string_view session_id, int64_t before_cursor,
                                                       int64_t limit);
  // The text of the session's newest "screen" chunk, when it has one.
  std::optional<std::string> last_screen_chunk(std::string_view session_id);
  std::vector<TranscriptChunkRecord> transcript_after(std::string_view session_id,
                                                      int64_t after_cursor, int64_t limit);
  // Matches, newest first, `limit` at most (negative: no limit).
  std::vector<TranscriptMatch> search_transcripts(std::string_view query, int64_t limit);
  // The same over the chunks with ids below `before`, at most kSearchWindow ids of them:
  // each window is a short read of its own, so that a search of a large store never holds
  // the write-ahead log from starting afresh. `next_before` is where the next window starts,
  // 0 once no older chunk is left.
  static constexpr int64_t kSearchWindow = 4096;
  struct SearchWindow {
    std::vector<TranscriptMatch> matches;
    int64_t next_before = 0;
  };
  SearchWindow search_transcripts_window(std::string_view query, int64_t limit, int64_t before);
  // Where the first window of a search starts: past the newest chunk.
  int64_t search_start();

  // --- events and projects ---
  int64_t append_event(std::string_view kind, const std::optional<std::string>& subject_id,
                       std::string_view message, const std::optional<json::Value>& payload);
  // The same for an event that happened at `at`, stored later.
  int64_t append_event(std::string_view kind, const std::optional<std::string>& subject_id,
                       std::string_view message, const std::optional<json::Value>& payload,
                       timefmt::TimePoint at);
  std::vector<EventRecord> list_events(int64_t limit);
  std::vector<EventRecord> list_events_after(int64_t after, int64_t limit);
  ProjectRecord upsert_project(std::string_view name, std::string_view root);
  std::vector<ProjectRecord> list_projects();
  std::optional<ProjectRecord> resolve_project(std::string_view text);
  std::optional<ProjectRecord> active_project();

  // --- Kanban board and workflow runs ---
  std::vector<KanbanColumnRecord> kanban_columns();
  void add_kanban_column(std::string_view key, std::string_view title, std::string_view kind);
  void move_kanban_card(const SessionRecord& session, std::string_view lane);
  std::map<std::string, std::string> kanban_card_lanes();
  void insert_workflow(const WorkflowRecord& record);
  void update_workflow(std::string_view id, std::string_view state, const OptText& crafted,
                       const OptText& note, const OptText& reason,
                       const OptText& architect_session_id, const OptText& worker_session_id);
  std::optional<WorkflowRecord> get_workflow(std::string_view id);
  std::vector<WorkflowRecord> list_workflows(std::string_view kind, const OptText& project,
                                             const OptText& state);
  // The phases a dispatch acceptance has started so far, kept until that acceptance completes
  // (a JSON text the daemon writes); none for an unknown run or when no acceptance is open.
  OptText dispatch_started(std::string_view id);
  // The write of a dispatch acceptance: that text (none clears it) and the worker session ids
  // (none clears them) as given, the state and the note when given (none keeps them).
  void update_dispatch_acceptance(std::string_view id, const OptText& state, const OptText& note,
                                  const OptText& worker_session_id, const OptText& started);

 private:
  explicit RuntimeDb(sqlite::Connection connection) : conn_(std::move(connection)) {}
  void ensure_column(const char* table, const char* column, const char* declared_type);
  void seed_kanban_columns();
  std::optional<ProjectRecord> find_project_exact(std::string_view text);

  sqlite::Connection conn_;
};

// The LIKE pattern for a literal substring search with ESCAPE '\'.
std::string like_contains_pattern(std::string_view text);

// An optional leading sign, then decimal digits only, within 64 bits.
std::optional<int64_t> parse_decimal_i64(std::string_view text);

}  // namespace vimo::runtime::db
