#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared statements with bound
// parameters, and column reads that check the stored type instead of converting silently.
// SQLite's own header stays out of here so that users of the store never depend on it.
//
// Each connection keeps its prepared statements by SQL text: preparing costs more than most
// of the store's queries themselves. A statement goes back to the connection reset and
// without bindings when its Statement is dropped; a text whose statement is still in use gets
// a fresh one, finalised after use. SQLite re-prepares a kept statement after a schema change.
// Statements must not outlive their connection.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vimo/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vimo::runtime::db::sqlite {

class Statement;

// A failure that can pass: the store is full, read-only or failing I/O, or another connection
// holds it (busy or locked). The statement or transaction did nothing and may be run again
// once the cause is gone.
class PassingError : public Error {
 public:
  using Error::Error;
};

// SQLite's busy or locked error: another connection held the lock past the busy time-out.
class BusyError : public PassingError {
 public:
  using PassingError::PassingError;
};

class Connection {
 public:
  // Opens `path` with SQLite's open flags; fails with SQLite's message.
  static Connection open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Waits for a lock held by another connection up to `milliseconds`, then fails with
  // SQLite's busy error.
  void set_busy_timeout(int milliseconds);
  // From now on no lock is waited for past `deadline`, however much of the time-out is left;
  // none: the time-out alone bounds each wait again.
  void wait_for_locks_until(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Checkpoints the write-ahead log after a commit that leaves it at `passive_pages` or more,
  // without waiting on anyone; at `truncate_pages` or more, waits (up to the busy time-out) for
  // readers and writers so that the whole log is copied back and emptied. Several connections
  // that write at once could otherwise keep every passive checkpoint from completing, and the
  // log would grow without bound. A failed checkpoint is left to the next commit.
  void set_wal_checkpoints(int passive_pages, int truncate_pages);
  // Instead: this connection never checkpoints, and each commit tells `on_log` how many
  // pages the log then holds, for a checkpointer of its own to act on. Called on the
  // committing thread; it must not use this connection.
  void report_log_pages(std::function<void(int pages)> on_log);
  // One checkpoint that waits for nobody: copies back what no reader still needs.
  struct LogCheckpoint {
    int log_pages = 0;     // in the log
    int copied_pages = 0;  // of those, copied back into the database file
    bool busy = false;     // another checkpoint was under way
  };
  LogCheckpoint checkpoint_passive();
  // Runs a script of one or more statements, discarding any rows.
  void exec(const char* sql);
  // Prepares exactly one statement, or hands out the one kept for the same text.
  Statement prepare(std::string_view sql);
  // Always prepares a statement of its own, finalised when dropped.
  Statement prepare_single_use(std::string_view sql);
  int64_t last_insert_rowid() const;
  // Hands back the page cache's unused memory; the cache refills on the next reads.
  void release_memory();

  // The connection's current error as a vimo::Error with SQLite's message.
  Error error() const;

 private:
  struct BusyWait {
    std::chrono::milliseconds limit{0};
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::chrono::steady_clock::time_point first_busy;
  };
  static int on_busy(void* wait, int count);

  struct WalCheckpoints {
    int passive_pages = 0;
    int truncate_pages = 0;
    std::function<void(int)> on_log;  // set: report, never checkpoint
  };
  static int on_wal_commit(void* checkpoints, sqlite3* db, const char* name, int pages);

  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  // Heterogeneous lookup, so that a string_view finds its entry without a copy.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using StatementCache = std::unordered_map<std::string, Cached, TextHash, std::equal_to<>>;
  // The store's queries are fixed texts; the limit only guards against texts built at run time.
  static constexpr size_t kMaxCached = 128;

  explicit Connection(sqlite3* db)
      : db_(db),
        busy_(std::make_unique<BusyWait>()),
        wal_(std::make_unique<WalCheckpoints>()),
        cache_(std::make_unique<StatementCache>()) {}
  void close();
  sqlite3_stmt* compile(std::string_view sql, unsigned flags);

  sqlite3* db_ = nullptr;
  // Kept at a stable address for SQLite's busy callback, also when the connection moves.
  std::unique_ptr<BusyWait> busy_;
  std::unique_ptr<WalCheckpoints> wal_;  // stable for the same reason
  // Stable for the same reason: statements in use point into it.
  std::unique_ptr<StatementCache> cache_;
};

// A transaction on one connection: begun on construction, rolled back when dropped without a
// commit, so a failure halfway leaves nothing of it in the file.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  Transaction(Connection& conn, Mode mode);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& conn_;
  bool open_ = true;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2, ... in the SQL text.
  Statement& bind_text(int index, std::string_view value);
  // Binds without a copy: `value` must stay valid until this Statement is dropped. For large
  // values bound once per run, such as transcript chunks.
  Statement& bind_text_in_place(int index, std::string_view value);
  Statement& bind_opt_text(int index, const std::optional<std::string>& value);
  Statement& bind_int(int index, int64_t value);
  Statement& bind_opt_int(int index, std::optional<int64_t> value);
  Statement& bind_null(int index);

  // True when a row is ready, false when the statement is done; throws on failure.
  bool step();
  // Steps a statement that returns no rows to its end.
  void run();
  // Makes the statement ready to run again, without bindings.
  void reset();

  // Column reads (from 0). Each checks the stored type; a NULL reads as absent only through
  // the opt_ forms.
  bool is_null(int column) const;
  bool is_text(int column) const;
  std::string text(int column) const;
  std::optional<std::string> opt_text(int column) const;
  int64_t int64(int column) const;
  std::optional<int64_t> opt_int64(int column) const;
  // An integer column that must fit in 32 bits; a stored value outside fails the read.
  std::optional<int32_t> opt_int32(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use) : db_(db), stmt_(stmt), in_use_(in_use) {}
  void check_bind(int rc) const;
  [[noreturn]] void type_error(int column, const char* expected) const;
  // Hands a kept statement back to its connection, or finalises one of its own.
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // The in-use flag of the connection's kept entry; null for a statement of its own.
  bool* in_use_ = nullptr;
};

}  // namespace vimo::runtime::db::sqlite
