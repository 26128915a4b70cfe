#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared statements with bound
// parameters, and column reads that check the stored type instead of converting silently.
// SQLite's own header stays out of here so that users of the store never depend on it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vimo::runtime::db::sqlite {

class Statement;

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
  // Runs a script of one or more statements, discarding any rows.
  void exec(const char* sql);
  // Prepares exactly one statement.
  Statement prepare(std::string_view sql);
  int64_t last_insert_rowid() const;

  // The connection's current error as a vimo::Error with SQLite's message.
  Error error() const;

 private:
  struct BusyWait {
    std::chrono::milliseconds limit{0};
    std::chrono::steady_clock::time_point first_busy;
  };
  static int on_busy(void* wait, int count);

  explicit Connection(sqlite3* db) : db_(db), busy_(std::make_unique<BusyWait>()) {}
  sqlite3* db_ = nullptr;
  // Kept at a stable address for SQLite's busy callback, also when the connection moves.
  std::unique_ptr<BusyWait> busy_;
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
  Statement& bind_opt_text(int index, const std::optional<std::string>& value);
  Statement& bind_int(int index, int64_t value);
  Statement& bind_opt_int(int index, std::optional<int64_t> value);
  Statement& bind_null(int index);

  // True when a row is ready, false when the statement is done; throws on failure.
  bool step();
  // Steps a statement that returns no rows to its end.
  void run();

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
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check_bind(int rc) const;
  [[noreturn]] void type_error(int column, const char* expected) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace vimo::runtime::db::sqlite
