// The store-probe tool on fresh, existing and old-schema files.
#include <gmock/gmock.h>

#include <unistd.h>

#include "db/db_test_support.hpp"
#include "vimo/testing/process.hpp"
#include "vimo/uuid.hpp"

namespace vimo::runtime::db::testing {
namespace {

// Runs the store-probe program as a child process and compares its exit status and printed text
// with what each database path should give. The single test goes from a new store to a second run
// on it, then to a hand-built file marked schema version 3, and last to a path whose directory
// cannot be made.
struct ProbeResult {
  int status;
  std::string out;
};

// The probe's status and its stdout and stderr together, as they came.
ProbeResult run_probe(const std::filesystem::path& db) {
  vimo::testing::RunOptions o;
  o.collect_stderr = false;
  // Runs in the child, where stdout is already the collected stream, so error text lands in the
  // same string as normal output, in the order written.
  o.in_child = [] { ::dup2(STDOUT_FILENO, STDERR_FILENO); };
  const vimo::testing::ProgramRun run = vimo::testing::run_program(
      {(vimo::testing::tests_dir() / "store-probe").string(), db.string()}, vimo::testing::current_env(), o);
  return {run.status, run.out};
}

TEST_F(RuntimeStore, ProbePrintsRuntimeIdAndVersionForFreshExistingAndOldFiles) {
  const auto fresh = run_probe(db_path());
  ASSERT_EQ(fresh.status, 0) << fresh.out;
  // The opening {"runtime_id":" is 15 characters long and a hyphenated UUID is 36. Index 14 of the
  // id, just after the second hyphen, is the version digit.
  const std::string id = fresh.out.substr(15, 36);
  EXPECT_TRUE(uuid::is_hyphenated_lower(id)) << fresh.out;
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(fresh.out, "{\"runtime_id\":\"" + id + "\",\"schema_version\":5}\n");
  // The same id on a second run shows that it was stored, not made anew for each run.
  EXPECT_EQ(run_probe(db_path()).out, fresh.out);

  const auto old_path = dir_.path() / "old.sqlite";
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(old_path.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                           "INSERT INTO meta VALUES ('schema_version', '3'), ('runtime_id', 'kept-id');"
                           "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, "
                           "kind TEXT NOT NULL DEFAULT 'pty', status TEXT NOT NULL, engine TEXT, "
                           "command TEXT NOT NULL, args_json TEXT NOT NULL DEFAULT '[]', cwd TEXT, "
                           "project_id TEXT, project_root TEXT, pid INTEGER, created_at TEXT NOT NULL, "
                           "updated_at TEXT NOT NULL, exit_code INTEGER, cowork_result_path TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  const auto old = run_probe(old_path);
  EXPECT_EQ(old.status, 0) << old.out;
  EXPECT_EQ(old.out, "{\"runtime_id\":\"kept-id\",\"schema_version\":5}\n");

  // The parent of this path is a regular file, so creating the directory must fail.
  const auto blocked = run_probe(dir_.path() / "old.sqlite" / "x.sqlite");
  EXPECT_EQ(blocked.status, 1);
  EXPECT_THAT(blocked.out, ::testing::HasSubstr("create runtime db dir "));
}

}  // namespace
}  // namespace vimo::runtime::db::testing
