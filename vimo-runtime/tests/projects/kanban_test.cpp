// The Kanban board over the real socket, on session rows stored directly.
#include "projects/projects_test_support.hpp"

namespace vimo::runtime::daemon::testing {
namespace {

using json::Value;

class Kanban : public ProjectsDaemonTest {
 protected:
  void SetUp() override {
    ProjectsDaemonTest::SetUp();
    start_daemon();
  }
  // Finds a card by id, whatever its place on the board. Null means no such card, so a comparison
  // with an expected card or lane then fails.
  Value card_of(const Value& snapshot, const std::string& id) {
    for (const auto& card : snapshot["cards"])
      if (card["id"] == id) return card;
    return nullptr;
  }
};

TEST_F(Kanban, FreshBoardHasTheFiveSeededColumnsAndNoCards) {
  const Value board = call("kanban.snapshot");
  std::vector<std::string> keys;
  for (const auto& column : board["columns"]) keys.push_back(column["key"]);
  // The order matters as well as the keys: the position in this list is the column's "order", so
  // "running" has 1.
  EXPECT_EQ(keys, (std::vector<std::string>{"needs-input", "running", "waiting", "queued", "done"}));
  EXPECT_EQ(board["cards"], Value::array());
}

TEST_F(Kanban, CardsTakeTheirStatusLaneUntilMovedEvenToAnUnknownLane) {
  // The creation times lie one second apart, which fixes the order of the cards. The first row has
  // a grid position, the second has none.
  insert_session("aaaa-1", "build the parser", "running", 2, 0, "2024-01-01T00:00:01+00:00");
  insert_session("bbbb-2", "review", "awaiting_review", std::nullopt, std::nullopt, "2024-01-01T00:00:02+00:00");
  Value board = call("kanban.snapshot");
  ASSERT_EQ(board["cards"].size(), 2u);
  EXPECT_EQ(board["cards"][0]["id"], "bbbb-2");  // newest first
  // "awaiting_review" is a status, not a column key; the lane is derived from it as long as no
  // move has been stored for the card.
  EXPECT_EQ(board["cards"][0]["lane"], "needs-input");
  EXPECT_EQ(board["cards"][0]["grid"], nullptr);
  // The whole object is compared, so an added or dropped field fails too. Unset columns come out
  // as null, and the grid position 2, 0 becomes the string "[2, 0]", not an array.
  EXPECT_EQ(card_of(board, "aaaa-1"),
            (Value{{"id", "aaaa-1"}, {"title", "build the parser"}, {"lane", "running"}, {"status", "running"},
                   {"engine", nullptr}, {"agent", nullptr}, {"team", nullptr}, {"grid", "[2, 0]"},
                   {"project_root", nullptr}, {"session_id", "aaaa-1"}}));

  // "parser" is found inside the title "build the parser". The lane is trimmed but not checked
  // against the existing columns.
  EXPECT_EQ(call("kanban.move", {{"target", "parser"}, {"lane", " no-such-lane "}}),
            (Value{{"lane", "no-such-lane"}, {"session_id", "aaaa-1"}}));
  // Without the stored move, "exited" would put the card in "done". The lane staying put while the
  // status changes shows that a move outranks the status from then on.
  store().update_session_status("aaaa-1", "exited", 0);
  board = call("kanban.snapshot");
  EXPECT_EQ(card_of(board, "aaaa-1")["lane"], "no-such-lane");
  EXPECT_EQ(card_of(board, "aaaa-1")["status"], "exited");
  const auto moved = events_of("kanban.moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].subject_id, "aaaa-1");
  EXPECT_EQ(moved[0].message, "card moved");
  EXPECT_EQ(moved[0].payload, (Value{{"lane", "no-such-lane"}}));
}

TEST_F(Kanban, MoveErrorsStoreNothing) {
  insert_session("aaaa-1", "one", "running");
  insert_session("aaaa-2", "two", "running");
  EXPECT_EQ(error_message("kanban.move", {{"target", "zzz"}, {"lane", "done"}}), "no session matches \"zzz\"");
  // The prefix "aaaa" fits both ids, so the move is refused instead of picking one. Both rows
  // share the default creation time, so the order of the titles rests on how the store breaks
  // ties.
  EXPECT_EQ(error_message("kanban.move", {{"target", "aaaa"}, {"lane", "done"}}),
            "multiple sessions match \"aaaa\" (titled \"two\", \"one\"); use a longer id");
  EXPECT_EQ(error_message("kanban.move", {{"target", "aaaa-1"}}), "missing required string field \"lane\"");
  EXPECT_EQ(error_message("kanban.move", {{"lane", "done"}}), "missing required string field \"target\"");
  // Checked in the store itself, since a snapshot would show a derived lane for a card whether or
  // not a move was stored.
  EXPECT_TRUE(store().kanban_card_lanes().empty());
  EXPECT_TRUE(events_of("kanban.moved").empty());
}

// The key and title are trimmed, but a given kind is kept as it is: "" stays empty and " lane "
// keeps its blanks. Only a kind left out becomes "custom".
TEST_F(Kanban, AddColumnDerivesItsKindAndKeepsTheOrderOfAnExistingKey) {
  EXPECT_EQ(call("kanban.add_column", {{"key", " review "}, {"title", " Review "}}),
            (Value{{"key", "review"}, {"kind", "custom"}, {"title", "Review"}}));
  EXPECT_EQ(call("kanban.add_column", {{"key", "blank"}, {"title", "Blank"}, {"kind", ""}})["kind"], "");
  EXPECT_EQ(error_message("kanban.add_column", {{"key", "num"}, {"title", "Num"}, {"kind", 3}}),
            R"(field "kind" must be a string, not 3)");
  // The refused request above left no "num" column behind that could affect this one; here the
  // kind is absent and takes its default.
  EXPECT_EQ(call("kanban.add_column", {{"key", "num"}, {"title", "Num"}})["kind"], "custom");
  EXPECT_EQ(call("kanban.add_column", {{"key", "running"}, {"title", "Busy"}, {"kind", " lane "}})["kind"], " lane ");
  EXPECT_EQ(error_message("kanban.add_column", {{"key", "x"}}), "missing required string field \"title\"");

  const Value columns = call("kanban.snapshot")["columns"];
  // Five seeded columns plus "review", "blank" and "num" make eight. "running" already existed and
  // was updated in place.
  ASSERT_EQ(columns.size(), 8u);
  // Title and kind are replaced, but the order stays 1, so renaming a column does not move it on
  // the board.
  EXPECT_EQ(columns[1], (Value{{"key", "running"}, {"kind", " lane "}, {"order", 1}, {"title", "Busy"}}));
  EXPECT_EQ(columns[5], (Value{{"key", "review"}, {"kind", "custom"}, {"order", 5}, {"title", "Review"}}));
  const auto added = events_of("kanban.column_added");
  // One event for each accepted request, the update of "running" included; the two refused
  // requests add none.
  ASSERT_EQ(added.size(), 4u);
  EXPECT_EQ(added[0].subject_id, std::nullopt);
  EXPECT_EQ(added[0].message, "column added");
  EXPECT_EQ(added[0].payload, (Value{{"key", "review"}, {"kind", "custom"}, {"title", "Review"}}));
}

}  // namespace
}  // namespace vimo::runtime::daemon::testing
