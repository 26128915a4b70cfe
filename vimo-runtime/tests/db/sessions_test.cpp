// Session rows: upsert, decoding, JSON form, listing order, status, deletion, grid positions.
#include <gmock/gmock.h>

#include "db/db_test_support.hpp"

namespace vimo::runtime::db::testing {
namespace {

using ::testing::HasSubstr;

SessionRecord full_session() {
  SessionRecord s = make_session("s1", "2026-03-01T09:30:12.482113+00:00");
  s.engine = "codex";
  // Each argument stresses the JSON encoding in its own way: quotes, a backslash, a newline,
  // non-ASCII text and an empty string, which must not be dropped.
  s.args = {"say \"hi\"", "back\\slash", "line\nbreak", "résumé ü", ""};
  s.cwd = "/work";
  s.project_id = "p1";
  s.project_root = "/work/p";
  s.agent_name = "agent";
  s.team_name = "team";
  s.grid_row = 2;
  s.grid_col = 3;
  // Above 2147483647, so passing through a signed 32-bit integer anywhere would change it.
  s.pid = 4000000000u;
  s.exit_code = -7;
  s.cowork_result_path = "/tmp/result";
  s.pid_boot_id = "0f6c1a2e-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
  // Needs more than 32 bits, so a narrower read or write would lose its upper part.
  s.pid_start_ticks = 123456789012;
  return s;
}

TEST_F(RuntimeStore, SessionRoundTripsEveryField) {
  const SessionRecord s = full_session();
  db().insert_session(s);
  const auto back = db().get_session("s1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->to_json(), s.to_json());
  // The JSON form leaves out the result path and the two process identity fields, so the
  // comparison above cannot vouch for them and they are checked directly.
  EXPECT_EQ(back->cowork_result_path, "/tmp/result");
  EXPECT_EQ(back->pid, 4000000000u);
  EXPECT_EQ(back->pid_boot_id, s.pid_boot_id);
  EXPECT_EQ(back->pid_start_ticks, 123456789012);
  EXPECT_EQ(db().get_session("missing"), std::nullopt);
  // The rows a daemon left alive, with what names their leaders.
  db().insert_session(make_session("ended"));
  // An ended session must not appear among the live ones, although its row remains.
  db().update_session_status("ended", "stopped", std::nullopt);
  const auto live = db().live_sessions();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].id, "s1");
  EXPECT_EQ(live[0].pid, 4000000000u);
  EXPECT_EQ(live[0].pid_boot_id, s.pid_boot_id);
  EXPECT_EQ(live[0].pid_start_ticks, 123456789012);
}

TEST_F(RuntimeStore, ArgsAreStoredAsCompactJson) {
  auto s = make_session("a");
  db().insert_session(s);
  s.id = "b";
  s.args = {"x", "y \"z\""};
  db().insert_session(s);
  sqlite3* h = nullptr;
  sqlite3_open(db_path().c_str(), &h);
  sqlite3_stmt* st = nullptr;
  // Sorted by id so that the two steps below meet the empty list of "a" first and then the two
  // arguments of "b".
  sqlite3_prepare_v2(h, "SELECT args_json FROM sessions ORDER BY id", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // An empty list is stored as an empty array, not as NULL or an empty string.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "[]");
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), R"(["x","y \"z\""])");
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST_F(RuntimeStore, MalformedArgsReadAsEmptyList) {
  db().insert_session(make_session("s"));
  // Covers text that is not JSON as well as valid JSON of the wrong shape: an object, an array of
  // numbers and a bare string. None is partly accepted, so "a" is not salvaged from the cases with
  // trailing text or a trailing comma.
  for (const char* bad : {"not json", "{\"a\":1}", "[1]", "[\"a\"] x", "[\"a\",]", "\"a\""}) {
    raw_exec(std::string("UPDATE sessions SET args_json = '") + bad + "'");
    const auto back = db().get_session("s");
    ASSERT_TRUE(back.has_value()) << bad;
    EXPECT_TRUE(back->args.empty()) << bad;
  }
}

TEST_F(RuntimeStore, WrongStorageTypesFailTheRead) {
  db().insert_session(make_session("s"));
  struct Case {
    const char* update;
    const char* message_part;
  };
  // SQLite stores a value of another type when it cannot convert it without loss, so text, a blob
  // and a fraction can sit in these columns. The exit codes are integers, but lie one step beyond
  // either end of the signed 32-bit range.
  const Case cases[] = {
      {"grid_row = 'two'", "grid_row"},
      {"title = x'41'", "title"},
      {"pid = 1.5", "pid"},
      {"exit_code = 2147483648", "out of range"},
      {"exit_code = -2147483649", "out of range"},
  };
  for (const auto& c : cases) {
    // Resets all four columns, so the previous case's bad value cannot cause the error expected
    // from the next.
    raw_exec("UPDATE sessions SET title = 't', grid_row = NULL, pid = NULL, exit_code = NULL");
    raw_exec(std::string("UPDATE sessions SET ") + c.update);
    try {
      db().get_session("s");
      // ADD_FAILURE lets the remaining cases run, where FAIL would end the test.
      ADD_FAILURE() << c.update << " read without error";
    } catch (const Error& e) {
      EXPECT_THAT(e.message(), HasSubstr(c.message_part)) << c.update;
    }
    // One bad row fails the whole listing; it is not silently skipped.
    EXPECT_THROW(db().list_sessions(), Error) << c.update;
  }
  // The lowest exit code that still fits is accepted. The pid has no such range check: 4294967297
  // is 2^32 + 1, so 1 remains.
  raw_exec("UPDATE sessions SET title = 't', exit_code = -2147483648, pid = 4294967297");
  const auto ok = db().get_session("s");
  EXPECT_EQ(ok->exit_code, INT32_MIN);
  EXPECT_EQ(ok->pid, 1u);  // the low 32 bits
}

TEST_F(RuntimeStore, JsonFormHasEighteenKeysWithNulls) {
  const auto j = make_session("s", "2026-01-01T00:00:00+00:00").to_json();
  // An exact comparison pins the sorted key order and the explicit nulls for unset fields, not
  // just which keys exist.
  EXPECT_EQ(j.dump(),
            R"({"agent_name":null,"args":[],"command":"/bin/zsh","created_at":"2026-01-01T00:00:00+00:00",)"
            R"("cwd":null,"engine":null,"exit_code":null,"grid_col":null,"grid_row":null,"id":"s",)"
            R"("kind":"pty","pid":null,"project_id":null,"project_root":null,"status":"running",)"
            R"("team_name":null,"title":"title of s","updated_at":"2026-01-01T00:00:00+00:00"})");
  EXPECT_EQ(full_session().to_json().size(), 18u);
  for (const char* store_only : {"cowork_result_path", "pid_boot_id", "pid_start_ticks"})
    EXPECT_FALSE(full_session().to_json().contains(store_only)) << store_only;
}

TEST_F(RuntimeStore, UpsertKeepsCreationTimeAndReplacesTheRest) {
  db().insert_session(full_session());
  // Chunks go with their session row, so an upsert that deleted and reinserted the row would lose
  // this one.
  db().append_transcript("s1", "stdout", "kept");
  SessionRecord second = make_session("s1", "2030-01-01T00:00:00+00:00");
  second.title = "renamed";
  second.updated_at = "2030-01-02T00:00:00+00:00";
  db().insert_session(second);

  const auto back = db().get_session("s1");
  EXPECT_EQ(back->created_at, "2026-03-01T09:30:12.482113+00:00");
  EXPECT_EQ(back->updated_at, "2030-01-02T00:00:00+00:00");
  EXPECT_EQ(back->title, "renamed");
  // The second record has no arguments and no optional fields, and these must replace the stored
  // values; an unset field clears its column.
  EXPECT_TRUE(back->args.empty());
  EXPECT_FALSE(back->engine || back->cwd || back->agent_name || back->grid_row || back->pid ||
               back->exit_code || back->cowork_result_path || back->pid_boot_id || back->pid_start_ticks);
  // Updated in place: its transcript survives.
  EXPECT_EQ(db().transcript_tail("s1", 10).size(), 1u);
}

TEST_F(RuntimeStore, ListSessionsNewestFirstWithStableTies) {
  db().insert_session(make_session("old", "2026-01-01T00:00:00+00:00"));
  // This row and the next share a second and differ only in the fraction.
  db().insert_session(make_session("tie-a", "2026-01-02T00:00:00.100+00:00"));
  db().insert_session(make_session("tie-b", "2026-01-02T00:00:00.900+00:00"));
  db().insert_session(make_session("new", "2026-01-03T00:00:00.123456789+00:00"));
  std::vector<std::string> ids;
  for (const auto& s : db().list_sessions()) ids.push_back(s.id);
  // Within one second the later insert comes first.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "tie-b", "tie-a", "old"}));
}

TEST_F(RuntimeStore, UpdateStatusWritesExitCodeAndTime) {
  auto s = make_session("s", "2026-01-01T00:00:00+00:00");
  s.exit_code = 3;
  db().insert_session(s);
  // Zero is a real exit code and must overwrite the 3, not be taken for a missing value.
  db().update_session_status("s", "exited", 0);
  auto back = db().get_session("s");
  EXPECT_EQ(back->status, "exited");
  EXPECT_EQ(back->exit_code, 0);
  EXPECT_NE(back->updated_at, "2026-01-01T00:00:00+00:00");
  // In contrast to update_workflow, nullopt here clears the stored value.
  db().update_session_status("s", "killed", std::nullopt);
  EXPECT_EQ(db().get_session("s")->exit_code, std::nullopt);

  // Updating an unknown id does nothing: no error, and still a single row.
  db().update_session_status("unknown", "done", 1);
  EXPECT_EQ(db().list_sessions().size(), 1u);
}

TEST_F(RuntimeStore, DeleteRemovesChunksAndCardOnce) {
  const auto s = make_session("s");
  db().insert_session(s);
  // A second session with its own chunk and card shows that the deletion is limited to the given
  // id.
  db().insert_session(make_session("other"));
  db().append_transcript("s", "stdout", "one");
  db().append_transcript("other", "stdout", "two");
  db().move_kanban_card(s, "done");
  db().move_kanban_card(make_session("other"), "queued");

  EXPECT_TRUE(db().delete_session("s"));
  EXPECT_EQ(db().get_session("s"), std::nullopt);
  // A negative limit asks for the whole transcript, so no chunk can hide behind a small count.
  EXPECT_TRUE(db().transcript_tail("s", -1).empty());
  EXPECT_EQ(db().kanban_card_lanes(), (std::map<std::string, std::string>{{"other", "queued"}}));
  EXPECT_EQ(db().transcript_tail("other", -1).size(), 1u);
  // The result tells whether a row was removed, so repeating the call gives false instead of an
  // error.
  EXPECT_FALSE(db().delete_session("s"));
}

TEST_F(RuntimeStore, CascadeRemovesChunksWhenOnlyTheSessionRowIsDeleted) {
  db().insert_session(make_session("s"));
  db().append_transcript("s", "stdout", "x");
  // The schema's cascade: chunks go with their session row even without the explicit delete.
  raw_exec("PRAGMA foreign_keys = ON; DELETE FROM sessions WHERE id = 's'");
  EXPECT_TRUE(db().transcript_tail("s", -1).empty());
}

TEST_F(RuntimeStore, GridPositionsFillRowsOfFour) {
  // Rows and columns count from 1. With n sessions the next place is row n / 4 + 1 and column n %
  // 4 + 1, so n = 3 gives {1, 4} and n = 4 starts the second row at {2, 1}.
  const std::vector<GridPosition> expected = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}};
  for (size_t n = 0; n < expected.size(); ++n) {
    EXPECT_EQ(db().next_grid_position(), expected[n]) << n << " sessions";
    // The inserted sessions carry no grid position of their own, so the next place advances with
    // the number of rows, not with stored coordinates.
    db().insert_session(make_session("s" + std::to_string(n)));
  }
}

}  // namespace
}  // namespace vimo::runtime::db::testing
