// Kanban columns and cards, workflow runs.
#include <gmock/gmock.h>

#include "db/db_test_support.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::db::testing {
namespace {

std::vector<std::string> column_keys(RuntimeDb& db) {
  std::vector<std::string> keys;
  // Joining key and stored order lets one comparison check both the listing sequence and the
  // numbers behind it.
  for (const auto& c : db.kanban_columns()) keys.push_back(c.key + "@" + std::to_string(c.order));
  return keys;
}

TEST_F(RuntimeStore, AddColumnAppendsNewKeysAndKeepsPlaceOfExistingOnes) {
  db().add_kanban_column("review", "Review", "waiting");
  // This key is already seeded at order 1, so the call changes its title and kind but not its
  // place. The other two keys are new and take 5 and 6, after the seeded 0 to 4.
  db().add_kanban_column("running", "Busy", "busy");
  db().add_kanban_column("later", "Later", "queued");
  EXPECT_EQ(column_keys(db()), (std::vector<std::string>{"needs-input@0", "running@1", "waiting@2",
                                                         "queued@3", "done@4", "review@5", "later@6"}));
  const auto running = db().kanban_columns()[1];
  EXPECT_EQ(running.to_json(), json::Value({{"key", "running"}, {"title", "Busy"}, {"kind", "busy"}, {"order", 1}}));
}

TEST_F(RuntimeStore, MovingACardTwiceKeepsOneRowAndItsCreation) {
  auto s = make_session("s");
  s.agent_name = "agent";
  db().insert_session(s);
  // A session gets no card by being inserted, so this one must be missing from the lanes below.
  db().insert_session(make_session("never-moved"));
  db().move_kanban_card(s, "running");
  // Changed between the moves to show that the second move refreshes the card's copy of the title
  // as well as its lane.
  s.title = "new title";
  db().move_kanban_card(s, "done");
  EXPECT_EQ(db().kanban_card_lanes(), (std::map<std::string, std::string>{{"s", "done"}}));

  sqlite3* h = nullptr;
  sqlite3_open(db_path().c_str(), &h);
  sqlite3_stmt* st = nullptr;
  // The aggregates fold the table into one row whatever it holds. COUNT proves there is a single
  // card, and MIN then simply returns that card's value.
  sqlite3_prepare_v2(h,
                     "SELECT COUNT(*), MIN(title), MIN(agent), MIN(order_index), "
                     "MIN(created_at) < MIN(updated_at) FROM kanban_cards",
                     -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "new title");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), "agent");
  EXPECT_EQ(sqlite3_column_int(st, 3), 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST_F(RuntimeStore, CardCreationTimeSurvivesASecondMove) {
  const auto s = make_session("s");
  // The session was not inserted first, so a card does not need a session row to exist.
  db().move_kanban_card(s, "running");
  // Backdates the creation time. Two moves in quick succession could get nearly the same stamp,
  // and an overwritten value would then be hard to tell from a kept one.
  raw_exec("UPDATE kanban_cards SET created_at = '2020-01-01T00:00:00+00:00', order_index = 0");
  db().move_kanban_card(s, "queued");
  sqlite3* h = nullptr;
  sqlite3_open(db_path().c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT created_at, updated_at, lane_key FROM kanban_cards", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "2020-01-01T00:00:00+00:00");
  // The update time must be the time of the move, not the backdated value.
  EXPECT_STRNE(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "2020-01-01T00:00:00+00:00");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), "queued");
  sqlite3_finalize(st);
  sqlite3_close(h);
}

WorkflowRecord full_workflow() {
  // Every optional field is filled below, so a column that is dropped or swapped in the round trip
  // shows up in the JSON comparison.
  WorkflowRecord w = make_workflow("w1", "2026-02-01T10:00:00+00:00");
  w.project = "/src/p";
  w.mode = "plan";
  w.layout = "split";
  w.engine = "codex";
  w.coordinator_todo_id = "todo";
  w.label = "label";
  w.crafted = "crafted";
  w.note = "note";
  w.reason = "reason";
  w.architect_session_id = "arch";
  w.worker_session_id = "work";
  return w;
}

TEST_F(RuntimeStore, WorkflowRoundTripAndJsonForm) {
  db().insert_workflow(full_workflow());
  const auto back = db().get_workflow("w1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->to_json(), full_workflow().to_json());
  EXPECT_EQ(back->to_json().size(), 18u);
  EXPECT_EQ(db().get_workflow("nope"), std::nullopt);

  const auto bare = make_workflow("w2", "2026-01-01T00:00:00+00:00").to_json();
  // Seven fields set by make_workflow plus the eleven optional ones listed below make 18: unset
  // fields are written as null, not left out.
  EXPECT_EQ(bare.size(), 18u);
  for (const char* key : {"project", "mode", "layout", "engine", "coordinator_todo_id", "label", "crafted",
                          "note", "reason", "architect_session_id", "worker_session_id"}) {
    EXPECT_TRUE(bare.at(key).is_null()) << key;
  }
}

TEST_F(RuntimeStore, InsertWorkflowAgainKeepsKindAndCreationAndReplacesTheRest) {
  db().insert_workflow(full_workflow());
  // The optional fields are left unset here. Inserting an existing id replaces the row's other
  // values, so these must end up empty instead of keeping the old text.
  WorkflowRecord again = make_workflow("w1", "2030-01-01T00:00:00+00:00");
  again.kind = "dispatch";
  again.state = "running";
  again.updated_at = "2030-01-02T00:00:00+00:00";
  db().insert_workflow(again);
  const auto back = db().get_workflow("w1");
  // The kind and the creation time stay with the first insert, although the second record carries
  // different values for both.
  EXPECT_EQ(back->kind, "architect_worker");
  EXPECT_EQ(back->created_at, "2026-02-01T10:00:00+00:00");
  EXPECT_EQ(back->updated_at, "2030-01-02T00:00:00+00:00");
  EXPECT_EQ(back->state, "running");
  EXPECT_FALSE(back->label || back->project || back->layout || back->worker_session_id);
}

TEST_F(RuntimeStore, UpdateWorkflowSetsGivenFieldsAndNeverClears) {
  db().insert_workflow(full_workflow());
  // After the state come crafted, note, reason, architect session and worker session, by position.
  // In this call nullopt means leave alone, whereas an unset field in insert_workflow clears the
  // stored one.
  db().update_workflow("w1", "stopped", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto back = db().get_workflow("w1");
  EXPECT_EQ(back->state, "stopped");
  // The update stamps its own time, so the fixed date from the fixture must be gone.
  EXPECT_NE(back->updated_at, full_workflow().updated_at);
  EXPECT_EQ(back->crafted, "crafted");
  EXPECT_EQ(back->note, "note");
  EXPECT_EQ(back->reason, "reason");
  EXPECT_EQ(back->architect_session_id, "arch");
  EXPECT_EQ(back->worker_session_id, "work");

  // Mixes given and omitted arguments, so a value written to a neighbouring column would be
  // noticed: crafted, reason and worker change while note keeps its text.
  db().update_workflow("w1", "done", "c2", std::nullopt, "r2", std::nullopt, "w2");
  back = db().get_workflow("w1");
  EXPECT_EQ(back->crafted, "c2");
  EXPECT_EQ(back->note, "note");
  EXPECT_EQ(back->reason, "r2");
  EXPECT_EQ(back->worker_session_id, "w2");

  // An unknown id is neither an error nor a reason to create a row.
  db().update_workflow("unknown", "done", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(db().get_workflow("unknown"), std::nullopt);
}

TEST_F(RuntimeStore, ListWorkflowsNewestFirstWithExactFilters) {
  auto add = [&](const char* id, const char* kind, std::optional<std::string> project, const char* state,
                 const char* created) {
    WorkflowRecord w = make_workflow(id, created);
    w.kind = kind;
    w.project = std::move(project);
    w.state = state;
    db().insert_workflow(w);
  };
  add("old", "architect_worker", "/p", "done", "2026-01-01T00:00:00+00:00");
  add("noproj", "architect_worker", std::nullopt, "running", "2026-01-02T00:00:00+00:00");
  // Differs from the next row in the case of the project and in the fraction of a second. The next
  // row has both the later fraction and the later insert, so it is listed first.
  add("tie-a", "architect_worker", "/P", "running", "2026-01-03T00:00:00.5+00:00");
  add("tie-b", "architect_worker", "/p", "running", "2026-01-03T00:00:00.7+00:00");
  add("other-kind", "dispatch", "/p", "running", "2026-01-04T00:00:00+00:00");

  // Passing nullopt for project or state means no filter on that column; the kind is always
  // required.
  auto list = [&](const char* kind, OptText project, OptText state) {
    std::vector<std::string> out;
    for (const auto& w : db().list_workflows(kind, project, state)) out.push_back(w.id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(list("architect_worker", std::nullopt, std::nullopt), (V{"tie-b", "tie-a", "noproj", "old"}));
  // The filter is exact: it drops the row whose project is /P and also the one with no project,
  // both of which the unfiltered list contains.
  EXPECT_EQ(list("architect_worker", "/p", std::nullopt), (V{"tie-b", "old"}));
  EXPECT_EQ(list("architect_worker", std::nullopt, "running"), (V{"tie-b", "tie-a", "noproj"}));
  EXPECT_EQ(list("architect_worker", "/p", "done"), V{"old"});
  EXPECT_EQ(list("dispatch", std::nullopt, std::nullopt), V{"other-kind"});
  EXPECT_EQ(list("none", std::nullopt, std::nullopt), V{});
}

}  // namespace
}  // namespace vimo::runtime::db::testing
