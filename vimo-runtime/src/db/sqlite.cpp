#include "vimo/runtime/db/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

namespace vimo::runtime::db::sqlite {

namespace {

// The one classification of store failures: those that can pass, the rest for good.
[[noreturn]] void throw_error(const char* message, int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: throw BusyError(message);
    // A write past the file-size limit (EFBIG) is one of the two, as the disk filling up is:
    // SQLITE_FULL when it was cut short, SQLITE_IOERR_WRITE when it took nothing.
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY: throw PassingError(message);
    default: throw Error(message);
  }
}

[[noreturn]] void throw_error_of(sqlite3* db, int rc) {
  // Without a handle (out of memory at open) only the code's generic text is known.
  throw_error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
}

const char* storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

// --- Connection ---

Connection Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);  // a failed open usually still allocates a handle
    throw_error(message.c_str(), rc);
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      busy_(std::move(other.busy_)),
      wal_(std::move(other.wal_)),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    busy_ = std::move(other.busy_);
    wal_ = std::move(other.wal_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (cache_) {
    for (auto& entry : *cache_) sqlite3_finalize(entry.second.stmt);
    cache_->clear();
  }
  sqlite3_close_v2(db_);
}

// SQLite's own time-out handler sleeps at least a millisecond per retry, and longer as it
// goes on, while a transcript append holds the write lock for a fraction of that: writers
// would leave the lock idle most of the time. This one polls briefly first, backs off to
// one millisecond, and gives up after the same overall limit.
int Connection::on_busy(void* wait, int count) {
  auto* busy = static_cast<BusyWait*>(wait);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) busy->first_busy = now;
  if (now - busy->first_busy >= busy->limit || (busy->deadline && now >= *busy->deadline)) return 0;
  const int shift = count < 6 ? count : 6;
  const auto delay = std::min(std::chrono::microseconds(20 << shift), std::chrono::microseconds(1000));
  std::this_thread::sleep_for(delay);
  return 1;
}

void Connection::set_busy_timeout(int milliseconds) {
  busy_->limit = std::chrono::milliseconds(milliseconds);
  const int rc = sqlite3_busy_handler(db_, &Connection::on_busy, busy_.get());
  if (rc != SQLITE_OK) throw_error_of(db_, rc);
}

void Connection::wait_for_locks_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  busy_->deadline = deadline;
}

int Connection::on_wal_commit(void* checkpoints, sqlite3* db, const char* name, int pages) {
  const auto* wal = static_cast<const WalCheckpoints*>(checkpoints);
  if (wal->on_log) {
    wal->on_log(pages);
    return SQLITE_OK;
  }
  if (pages >= wal->truncate_pages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  } else if (pages >= wal->passive_pages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;  // the commit itself has succeeded either way
}

void Connection::set_wal_checkpoints(int passive_pages, int truncate_pages) {
  wal_->passive_pages = passive_pages;
  wal_->truncate_pages = truncate_pages;
  sqlite3_wal_hook(db_, &Connection::on_wal_commit, wal_.get());
}

void Connection::report_log_pages(std::function<void(int)> on_log) {
  wal_->on_log = std::move(on_log);
  sqlite3_wal_hook(db_, &Connection::on_wal_commit, wal_.get());
}

Connection::LogCheckpoint Connection::checkpoint_passive() {
  LogCheckpoint out;
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &out.log_pages, &out.copied_pages);
  if ((rc & 0xff) == SQLITE_BUSY) {
    out.busy = true;
    return out;
  }
  if (rc != SQLITE_OK) throw_error_of(db_, rc);
  return out;
}

void Connection::release_memory() { sqlite3_db_release_memory(db_); }

void Connection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return;
  const std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  throw_error(text.c_str(), rc);
}

sqlite3_stmt* Connection::compile(std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
  if (rc != SQLITE_OK) throw_error_of(db_, rc);
  if (tail != sql.data() + sql.size()) {
    sqlite3_finalize(stmt);
    throw Error("multiple statements provided");
  }
  return stmt;
}

Statement Connection::prepare(std::string_view sql) {
  const auto found = cache_->find(sql);
  if (found != cache_->end() && !found->second.in_use) {
    found->second.in_use = true;
    return Statement(db_, found->second.stmt, &found->second.in_use);
  }
  // A text seen for the first time is kept; one whose kept statement is still stepping (a
  // query run again while its first use is open) gets a statement of its own.
  if (found != cache_->end() || cache_->size() >= kMaxCached) return prepare_single_use(sql);
  sqlite3_stmt* stmt = compile(sql, SQLITE_PREPARE_PERSISTENT);
  Cached& entry = cache_->emplace(std::string(sql), Cached{stmt, true}).first->second;
  return Statement(db_, stmt, &entry.in_use);
}

Statement Connection::prepare_single_use(std::string_view sql) { return Statement(db_, compile(sql, 0), nullptr); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Error Connection::error() const { return Error(sqlite3_errmsg(db_)); }

// --- Transaction ---

Transaction::Transaction(Connection& conn, Mode mode) : conn_(conn) {
  // Immediate takes the write lock at once, so a busy store fails here, before any work.
  conn_.prepare(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN").run();
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    conn_.prepare("ROLLBACK").run();
  } catch (const std::exception&) {
    // SQLite has already rolled back a transaction that a failure ended.
  }
}

void Transaction::commit() {
  conn_.prepare("COMMIT").run();
  open_ = false;
}

// --- Statement ---

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), in_use_(std::exchange(other.in_use_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!in_use_) {
    sqlite3_finalize(stmt_);
    return;
  }
  // The reset also ends the statement's read of the file, as a finalise would: a query
  // stepped only to its first row must not keep an old snapshot open. Its result code
  // repeats the last step's failure, which that step has already reported.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *in_use_ = false;
  in_use_ = nullptr;
  stmt_ = nullptr;
}

void Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) throw_error_of(db_, rc);
}

Statement& Statement::bind_text(int index, std::string_view value) {
  check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_text_in_place(int index, std::string_view value) {
  // Dropping the statement clears its bindings or finalises it, so SQLite never reads the
  // value after that.
  check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_opt_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

Statement& Statement::bind_int(int index, int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind_opt_int(int index, std::optional<int64_t> value) {
  return value ? bind_int(index, *value) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_error_of(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);  // repeats the last step's failure, which that step has reported
  sqlite3_clear_bindings(stmt_);
}

void Statement::type_error(int column, const char* expected) const {
  throw Error(fmt::format("invalid column type {} at index {} ({}), expected {}",
                          storage_name(sqlite3_column_type(stmt_, column)), column,
                          sqlite3_column_name(stmt_, column), expected));
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

bool Statement::is_text(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_TEXT; }

std::string Statement::text(int column) const {
  if (!is_text(column)) type_error(column, "text");
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data ? data : "", static_cast<size_t>(size));
}

std::optional<std::string> Statement::opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

int64_t Statement::int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) type_error(column, "integer");
  return sqlite3_column_int64(stmt_, column);
}

std::optional<int64_t> Statement::opt_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

std::optional<int32_t> Statement::opt_int32(int column) const {
  const auto value = opt_int64(column);
  if (!value) return std::nullopt;
  if (*value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    throw Error(fmt::format("integer {} out of range at index {} ({})", *value, column,
                            sqlite3_column_name(stmt_, column)));
  }
  return static_cast<int32_t>(*value);
}

}  // namespace vimo::runtime::db::sqlite
