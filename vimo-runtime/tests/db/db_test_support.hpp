/*
 * Gives each store test a database inside its own temporary directory, plus builders that fill the
 * fields a plain record needs. The store opens on the first call of db(), so a test can inspect
 * the directory or plant an older file with raw_exec before that. raw_exec creates a missing file
 * but not its directory, which must exist by then.
 */
#pragma once
// A fresh temporary directory per test, removed afterwards, and small record builders.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::runtime::db::testing {

class TempDir : public vimo::testing::TempDir {
 public:
  TempDir() : vimo::testing::TempDir("vimo-db-test") {}
};

class RuntimeStore : public ::testing::Test {
 protected:
  std::filesystem::path db_path() const { return dir_.path() / "profile" / "runtime.sqlite"; }
  RuntimeDb& db() {
    if (!db_) db_.emplace(RuntimeDb::open(db_path()));
    return *db_;
  }
  // Runs raw SQL on a separate connection, for fixtures the store's API cannot make.
  void raw_exec(const std::string& sql) {
    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &handle), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message);
    // Copied before sqlite3_free because the buffer belongs to SQLite, and left empty when the
    // pointer is null on success.
    const std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the connection closes before the directory
  // goes.
  std::optional<RuntimeDb> db_;
};

inline SessionRecord make_session(std::string id, std::string created_at = timefmt::store_now()) {
  SessionRecord s;
  s.id = std::move(id);
  s.title = "title of " + s.id;
  s.kind = "pty";
  s.status = "running";
  s.command = "/bin/zsh";
  s.created_at = created_at;
  s.updated_at = created_at;
  return s;
}

inline WorkflowRecord make_workflow(std::string id, std::string created_at = timefmt::store_now()) {
  WorkflowRecord w;
  w.id = std::move(id);
  w.kind = "architect_worker";
  w.feature = "feature";
  w.task = "task";
  w.state = "proposed";
  w.created_at = created_at;
  w.updated_at = created_at;
  return w;
}

}  // namespace vimo::runtime::db::testing
