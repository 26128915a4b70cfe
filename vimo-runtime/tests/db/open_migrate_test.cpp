// Opening the store: directories, pragmas, schema, migration of old files, meta.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "db/db_test_support.hpp"
#include "vimo/json.hpp"
#include "vimo/uuid.hpp"

namespace vimo::runtime::db::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Names of the store's tables or indexes, read over a separate connection.
std::vector<std::string> schema_names(const std::filesystem::path& path, const char* type) {
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // Names starting with sqlite_ belong to SQLite itself, such as the automatic indexes behind
  // primary keys, and would otherwise mix with the store's own. The sort gives ElementsAre a fixed
  // order.
  sqlite3_prepare_v2(handle,
                     "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' "
                     "ORDER BY name",
                     -1, &stmt, nullptr);
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so type has to stay alive until
  // the statement is finalized.
  sqlite3_bind_text(stmt, 1, type, -1, SQLITE_STATIC);
  std::vector<std::string> names;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Constructs a string from the column at once, because the next step invalidates the pointer.
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return names;
}

std::string journal_mode(const std::filesystem::path& path) {
  sqlite3* handle = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &handle), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // Asked over a fresh connection, this shows the mode recorded in the file. WAL persists there,
  // unlike settings that end with the connection that made them.
  sqlite3_prepare_v2(handle, "PRAGMA journal_mode", -1, &stmt, nullptr);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  std::string mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return mode;
}

TEST_F(RuntimeStore, FreshStoreHasSchemaSeedAndVersion) {
  // Confirms that the fixture has not made the directory, so its existence afterwards is the work
  // of open.
  ASSERT_FALSE(std::filesystem::exists(db_path().parent_path()));
  db();
  EXPECT_TRUE(std::filesystem::is_regular_file(db_path()));
  EXPECT_THAT(schema_names(db_path(), "table"),
              ElementsAre("events", "kanban_cards", "kanban_columns", "meta", "projects", "sessions",
                          "transcript_chunks", "workflows"));
  EXPECT_THAT(schema_names(db_path(), "index"),
              ElementsAre("idx_events_created_at", "idx_projects_name", "idx_sessions_project_root",
                          "idx_sessions_status", "idx_transcript_chunk", "idx_transcript_screen",
                          "idx_transcript_session_cursor",
                          "idx_workflows_kind_state", "idx_workflows_project"));
  EXPECT_EQ(journal_mode(db_path()), "wal");
  EXPECT_EQ(db().meta("schema_version"), "5");
  // The same entry as the text above, parsed into an integer.
  EXPECT_EQ(db().schema_version(), 5);

  std::vector<json::Value> columns;
  for (const auto& c : db().kanban_columns()) columns.push_back(c.to_json());
  EXPECT_EQ(json::Value(columns), json::Value::parse(R"([
    {"key":"needs-input","title":"Needs Input","kind":"needs_input","order":0},
    {"key":"running","title":"Running","kind":"running","order":1},
    {"key":"waiting","title":"Waiting","kind":"waiting","order":2},
    {"key":"queued","title":"Queued","kind":"queued","order":3},
    {"key":"done","title":"Done","kind":"done","order":4}])"));
}

TEST_F(RuntimeStore, ForeignKeysAreEnforcedOnEveryConnection) {
  db();
  // SQLite keeps foreign key enforcement per connection and does not store it in the file, so
  // every open has to switch it on. Connections opened after the first are checked for that
  // reason.
  for (int i = 0; i < 2; ++i) {
    auto other = RuntimeDb::open(db_path());
    try {
      other.append_transcript("no-such-session", "stdout", "x");
      // FAIL records the failure and returns from the test; it throws nothing, so the handler
      // below cannot swallow it.
      FAIL() << "append for an unknown session succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "FOREIGN KEY constraint failed");
    }
  }
  // The refused append must leave no chunk behind.
  EXPECT_TRUE(db().transcript_tail("no-such-session", 10).empty());
}

TEST_F(RuntimeStore, ReopenKeepsRuntimeIdAndUserEditsAndRestoresVersion) {
  const std::string id = db().runtime_id();
  EXPECT_TRUE(uuid::is_hyphenated_lower(id));
  EXPECT_EQ(id.size(), 36u);
  // Index 14 is the first digit of the third group (8 + 1 + 4 + 1 characters precede it), which
  // holds the UUID version; 4 means random.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(db().runtime_id(), id);

  db().add_kanban_column("running", "Busy", "running");
  db().add_kanban_column("review", "Review", "waiting");
  // Puts a lower number in place so that the reopen has something to restore. The settings entry
  // next to it must come through untouched.
  db().set_meta("schema_version", "4");
  db().set_meta("tui_settings", "{\"a\":1}");
  db().insert_session(make_session("s1"));
  // Closes the connection, so what follows is read back from the file and not from this object.
  db_.reset();

  auto again = RuntimeDb::open(db_path());
  EXPECT_EQ(again.runtime_id(), id);
  EXPECT_EQ(again.meta("schema_version"), "5");
  EXPECT_EQ(again.meta("tui_settings"), "{\"a\":1}");
  const auto columns = again.kanban_columns();
  // Five seeded columns plus the added one. Seeding again on open must neither duplicate a column
  // nor put back the title that was changed to Busy.
  ASSERT_EQ(columns.size(), 6u);
  EXPECT_EQ(columns[1].title, "Busy");
  EXPECT_EQ(columns[5].key, "review");
  EXPECT_TRUE(again.get_session("s1").has_value());
}

TEST_F(RuntimeStore, OldFileGainsLaterColumnsWithNullInExistingRows) {
  // The store has not been opened yet, and SQLite creates a missing file but not a missing
  // directory.
  std::filesystem::create_directories(db_path().parent_path());
  // An earlier shape of two tables, without the agent, team, grid and process identity columns on
  // sessions and without layout on workflows. There is no meta table either. The rows are planted
  // first so that the upgrade has data to preserve.
  raw_exec(R"sql(
    CREATE TABLE sessions (
      id TEXT PRIMARY KEY, title TEXT NOT NULL, kind TEXT NOT NULL DEFAULT 'pty',
      status TEXT NOT NULL, engine TEXT, command TEXT NOT NULL,
      args_json TEXT NOT NULL DEFAULT '[]', cwd TEXT, project_id TEXT, project_root TEXT,
      pid INTEGER, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, exit_code INTEGER,
      cowork_result_path TEXT);
    INSERT INTO sessions(id, title, status, command, args_json, created_at, updated_at)
      VALUES ('old', 'Old', 'done', 'zsh', '["-l"]', '2025-01-01T00:00:00+00:00',
              '2025-01-01T00:00:00+00:00');
    CREATE TABLE workflows (
      id TEXT PRIMARY KEY, kind TEXT NOT NULL, project TEXT, feature TEXT NOT NULL,
      task TEXT NOT NULL, mode TEXT, engine TEXT, state TEXT NOT NULL,
      coordinator_todo_id TEXT, label TEXT, crafted TEXT, note TEXT, reason TEXT,
      architect_session_id TEXT, worker_session_id TEXT, created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL);
    INSERT INTO workflows(id, kind, feature, task, state, created_at, updated_at)
      VALUES ('w-old', 'architect_worker', 'f', 't', 'done', '2025-01-01T00:00:00+00:00',
              '2025-01-01T00:00:00+00:00');
  )sql");

  // The first use of db() in this test, so the upgrade of the planted file happens here.
  const auto old = db().get_session("old");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->args, std::vector<std::string>{"-l"});
  // A column added to an existing table has no value for old rows; it must read as absent rather
  // than as zero or empty text.
  EXPECT_FALSE(old->agent_name || old->team_name || old->grid_row || old->grid_col || old->pid_boot_id ||
               old->pid_start_ticks);
  const auto run = db().get_workflow("w-old");
  ASSERT_TRUE(run.has_value());
  EXPECT_FALSE(run->layout.has_value());
  EXPECT_FALSE(db().dispatch_started("w-old").has_value());

  // The added columns take values like any other.
  auto s = make_session("new");
  s.agent_name = "agent";
  s.grid_row = 2;
  db().insert_session(s);
  EXPECT_EQ(db().get_session("new")->grid_row, 2);
  db().update_dispatch_acceptance("w-old", "dispatching", std::nullopt, "s1", R"([{"phase_id":"a","session_id":"s1"}])");
  // The stored JSON text comes back unchanged, while the session id passed beside it lands in the
  // workflow's worker session.
  EXPECT_EQ(db().dispatch_started("w-old"), R"([{"phase_id":"a","session_id":"s1"}])");
  EXPECT_EQ(db().get_workflow("w-old")->worker_session_id, "s1");
  EXPECT_EQ(db().schema_version(), 5);
}

TEST_F(RuntimeStore, SchemaVersionReadsOnlyPlainDecimalIntegers) {
  // The whole text must be an optional sign followed by decimal digits. A blank on either side, a
  // trailing letter or a hex prefix gives 0. So does a number one past the 64-bit maximum, which
  // is not clamped.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"5", 5},   {"+5", 5},   {"-3", -3},  {"", 0},  {"5a", 0},
      {" 5", 0},  {"5 ", 0},   {"+", 0},    {"0x5", 0}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},  {"9223372036854775808", 0},
  };
  for (const auto& [stored, expected] : cases) {
    // The version is read from meta on each call, so rewriting the entry is enough and no reopen
    // is needed.
    db().set_meta("schema_version", stored);
    EXPECT_EQ(db().schema_version(), expected) << "stored \"" << stored << "\"";
  }
  // With the row gone, schema_version falls back to 0, while meta itself reports the absence as
  // nullopt.
  raw_exec("DELETE FROM meta WHERE key = 'schema_version'");
  EXPECT_EQ(db().schema_version(), 0);
  EXPECT_EQ(db().meta("schema_version"), std::nullopt);
}

TEST_F(RuntimeStore, OpenRefusesPathWithNulAndReportsDirectoryFailure) {
  // The NUL is added as a one-character string because a C string literal would end at it. A C API
  // given this path would see only the part up to "a".
  const std::string with_nul = (dir_.path() / "a").string() + std::string(1, '\0') + "b.sqlite";
  try {
    RuntimeDb::open(std::filesystem::path(with_nul));
    FAIL() << "open with a NUL in the path succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open runtime sqlite " + with_nul);
  }
  // Nothing was created under the truncated name.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a"));

  // A regular file used as a parent directory makes creating the directory fail before SQLite is
  // involved.
  const auto blocker = dir_.path() / "file";
  std::ofstream(blocker) << "x";
  try {
    RuntimeDb::open(blocker / "sub" / "runtime.sqlite");
    FAIL() << "open below a regular file succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "create runtime db dir " + (blocker / "sub").string());
    // The chain carries the operating system's reason in addition to the message about the
    // directory.
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_THAT(e.chain()[1], HasSubstr("(os error "));
  }
}

TEST_F(RuntimeStore, OpenOfUnopenableFileNamesThePath) {
  // The parent exists in this case, so creating the directory succeeds and the failure comes from
  // the open itself, with a different message.
  std::filesystem::create_directories(db_path());  // a directory where the file should be
  try {
    RuntimeDb::open(db_path());
    FAIL() << "open of a directory succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open runtime sqlite " + db_path().string());
  }
}

TEST_F(RuntimeStore, ConcurrentOpensOfOneFileAllSucceed) {
  // Creates the schema before the threads start, and keeps one connection open while they run.
  db();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      try {
        // Each result is a temporary closed at the end of its statement, so twenty opens and
        // closes overlap. Errors are caught inside the thread, since an exception leaving a thread
        // function terminates the process.
        for (int j = 0; j < 5; ++j) RuntimeDb::open(db_path());
      } catch (const Error&) {
        ++failures;
      }
    });
  }
  // The threads refer to failures by reference, so they must finish before it is read or goes out
  // of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Repeated opens must not seed the columns a second time.
  EXPECT_EQ(db().kanban_columns().size(), 5u);
}

// The daemon's workers read through such connections while its own connection writes.
TEST_F(RuntimeStore, AReadingConnectionCreatesNothingWritesNothingAndSeesLaterCommits) {
  // With the directory present, only the missing file can make the next open fail.
  std::filesystem::create_directories(db_path().parent_path());
  EXPECT_THROW(RuntimeDb::open_for_reading(db_path()), Error);
  EXPECT_FALSE(std::filesystem::exists(db_path()));

  db().insert_session(make_session("first"));
  RuntimeDb reader = RuntimeDb::open_for_reading(db_path());
  EXPECT_EQ(reader.list_sessions().size(), 1u);
  EXPECT_THROW(reader.set_meta("written", "by a reader"), Error);
  // Checked through the writing connection, to show that the refused write left nothing in the
  // file.
  EXPECT_EQ(db().meta("written"), std::nullopt);
  db().insert_session(make_session("second"));
  // The reader was opened before the second insert and is not reopened, so it must not stay on an
  // old snapshot between calls.
  EXPECT_EQ(reader.list_sessions().size(), 2u);
}

}  // namespace
}  // namespace vimo::runtime::db::testing
