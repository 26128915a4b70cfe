/*
 * Feeds small JSON replies to the panel model and checks what comes out: rows from session and run
 * lists, their order, the selected index, and the texts, lanes and project entries shown beside
 * them. Much of it turns on rebuild_rows, which takes a session reply and two run replies and
 * rewrites a TuiState in place. That state carries over from one call to the next, so the order of
 * rebuilds inside a test matters: the selection and the runtime error left by one call are the
 * input of the next. Malformed elements are part of the input throughout, because the readers fall
 * back or skip instead of throwing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vimo/text.hpp"
#include "vimo/tui/model/panels.hpp"
#include "vimo/tui/model/rows.hpp"

namespace {

using namespace vimo::cli::tui::model;
using vimo::json::parse;

// An element that is not an object still yields a row, so one bad entry neither hides the rest nor
// shifts them. A missing or mistyped field takes its own fallback, while a title that is present
// but empty stays empty.
TEST(Rows, SessionRowsReadOddElementsLeniently) {
  const auto rows = session_rows(parse(R"({"sessions": [
      7,
      {"id": "s1", "title": "", "status": "waiting", "project_root": "  /p/a  ", "created_at": "2025-01-01T02:00:00+02:00"},
      {"id": 5, "title": ["x"], "status": "Running", "project_root": "   ", "created_at": "2025-01-01T00:00:00"}
  ]})"));
  // 02:00 at +02:00 is midnight UTC, hence 1735689600; the third element has the same date but no
  // offset, so its key is 0. The flag after the key compares the status exactly: "waiting" and the
  // default "running" give true, "Running" gives false. The project root is trimmed, and one made
  // of blanks counts as none.
  const std::vector<TuiRow> expected = {
      {"session:", "Untitled session", "running", std::nullopt, "", 0, true, RowKind::Pty},
      {"session:s1", "", "waiting", "/p/a", "s1", 1735689600, true, RowKind::Pty},
      {"session:", "Untitled session", "Running", std::nullopt, "", 0, false, RowKind::Pty},
  };
  EXPECT_EQ(rows, expected);
  // A value of the wrong type where the list belongs gives no rows, just like a reply with no
  // object at all.
  EXPECT_TRUE(session_rows(parse(R"({"sessions": {}})")).empty());
  EXPECT_TRUE(session_rows(parse("null")).empty());
}

TEST(Rows, PriorityRanksNormalisedStatuses) {
  // Letter case is ignored and a space counts as an underscore, but a hyphen does not, so
  // "needs-input" drops to 3. Rank 3 is the fallback: it takes "waiting", "done", the empty status
  // and a near miss with a non-ASCII letter alike.
  const std::vector<std::pair<std::string, int>> cases = {
      {"needs_input", 0}, {"Needs Input", 0}, {"NEEDS_INPUT", 0}, {"needs-input", 3}, {"awaiting_review", 0},
      {"awaitingResponse", 0}, {"running", 1}, {"Running", 1}, {"dispatching", 1}, {"ready", 2}, {"queued", 2},
      {"pending", 2}, {"drafted", 2}, {"planning", 2}, {"waiting", 3}, {"done", 3}, {"", 3}, {"r\xC3\xBCnning", 3},
  };
  for (const auto& [status, rank] : cases) {
    TuiRow row;
    row.status = status;
    EXPECT_EQ(priority(row), rank) << status;
  }
}

// Reduces the rows to their ids in display order, so a failed comparison prints the order and not
// whole rows.
std::vector<std::string> ids(const TuiState& s) {
  std::vector<std::string> out;
  for (const auto& r : s.rows) out.push_back(r.id);
  return out;
}

// Rank decides first, then the newer time, then the title without regard to case. The times work
// against the ranks on purpose: "ask" is from 2019 yet comes first because its rank is 0.
TEST(Rows, RebuildOrdersByRankTimeAndTitle) {
  TuiState state;
  const auto sessions = Reply::of(parse(R"({"sessions": [
      {"id": "done", "status": "done", "created_at": "2025-03-01T00:00:00Z"},
      {"id": "ready", "status": "ready", "created_at": "2020-01-01T00:00:00Z"},
      {"id": "run", "status": "running", "created_at": "2021-01-01T00:00:00Z"},
      {"id": "ask", "status": "needs_input", "created_at": "2019-01-01T00:00:00Z"},
      {"id": "plus2", "status": "x", "title": "z", "created_at": "2025-06-01T10:00:00+02:00"},
      {"id": "utc", "status": "x", "title": "z", "created_at": "2025-06-01T09:00:00Z"},
      {"id": "beta", "status": "x", "title": "beta", "created_at": "2024-01-01T00:00:00Z"},
      {"id": "Alpha", "status": "x", "title": "Alpha", "created_at": "2024-01-01T00:00:00Z"},
      {"id": "alpha2", "status": "x", "title": "ALPHA", "created_at": "2024-01-01T00:00:00Z"},
      {"id": "pre", "status": "x", "title": "Alph", "created_at": "2024-01-01T00:00:00Z"}
  ]})"));
  const auto dispatch = Reply::of(parse(R"({"runs": [{"id": "d1", "state": "drafted", "created_at": "2018-01-01T00:00:00Z"}]})"));
  const auto eternal = Reply::of(parse(R"({"runs": [{"id": "e1", "state": "Stopped"}]})"));
  // Far beyond the list, and no rows exist yet whose id could be followed, so the rebuild has to
  // clamp it to the last of twelve rows, index 11.
  state.selected = 40;
  rebuild_rows(state, sessions, dispatch, eternal);
  // In rank 3, 10:00 at +02:00 is 08:00 UTC, so "plus2" falls below "utc" although its text reads
  // later. The four rows of 2024 sort by title: "Alph" precedes the longer "Alpha", and "Alpha"
  // and "ALPHA" tie and stay in reply order. "e1" has no time, which gives key 0 and the last
  // place.
  EXPECT_EQ(ids(state), (std::vector<std::string>{
                            "session:ask", "session:run", "session:ready", "workflow:d1", "session:utc",
                            "session:plus2", "session:done", "session:pre", "session:Alpha", "session:alpha2",
                            "session:beta", "workflow:e1"}));
  EXPECT_EQ(state.selected, 11u);
  EXPECT_FALSE(state.runtime_error);

  // Failed run lists add nothing; a shrinking list clamps the selection.
  rebuild_rows(state, Reply::of(parse(R"({"sessions": [{"id": "a"}, {"id": "b"}, {"id": "c"}]})")),
               Reply::failed("x"), Reply::failed("y"));
  // The row selected before, "workflow:e1", is gone, so its position 11 is clamped to 2. The count
  // of three also shows that the failed run lists left the sessions alone.
  EXPECT_EQ(state.rows.size(), 3u);
  EXPECT_EQ(state.selected, 2u);

  // The session list is the one that decides: when it fails, the rows of the two good run replies
  // are dropped as well, the index returns to 0 and the failure text is kept for display.
  rebuild_rows(state, Reply::failed("Vimo runtime is not running: connect failed"), dispatch, eternal);
  EXPECT_TRUE(state.rows.empty());
  EXPECT_EQ(state.selected, 0u);
  EXPECT_EQ(state.runtime_error, "Vimo runtime is not running: connect failed");

  // A null reply is still a successful one. It adds no rows, but it must clear the error of the
  // call before, or the panel would go on reporting a runtime that is down.
  rebuild_rows(state, Reply::of(parse("null")), Reply::of(parse("null")), Reply::of(parse("null")));
  EXPECT_FALSE(state.runtime_error);
  EXPECT_TRUE(state.rows.empty());
}

// The selection is an index, and sorting can move any row, so a rebuild has to find the selected
// id again and fall back to the position only when that id is gone.
TEST(Rows, SelectionFollowsItsRowAcrossRebuilds) {
  // Each case: the sessions before (all running unless a status is given), the selected id,
  // the sessions after, and the id selected after the rebuild.
  struct Case {
    std::string before;
    std::string selected;
    std::string after;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // A newer session spawned elsewhere lands above the selection.
      {R"([{"id": "first", "created_at": "2025-01-02T00:00:00Z"}, {"id": "second", "created_at": "2025-01-01T00:00:00Z"}])",
       "session:first",
       R"([{"id": "first", "created_at": "2025-01-02T00:00:00Z"}, {"id": "second", "created_at": "2025-01-01T00:00:00Z"},
           {"id": "new", "created_at": "2025-01-03T00:00:00Z"}])",
       "session:first"},
      // A status change moves the selected row down the list.
      {R"([{"id": "a", "status": "needs_input"}, {"id": "b"}])", "session:a",
       R"([{"id": "a", "status": "done"}, {"id": "b"}])", "session:a"},
      // Another row moving up does not take the selection with it.
      {R"([{"id": "a"}, {"id": "b", "status": "done"}])", "session:a",
       R"([{"id": "a"}, {"id": "b", "status": "needs_input"}])", "session:a"},
      // The selected row is gone: the position is kept, clamped to the list.
      {R"([{"id": "a", "title": "1"}, {"id": "b", "title": "2"}, {"id": "c", "title": "3"}])", "session:b",
       R"([{"id": "a", "title": "1"}, {"id": "c", "title": "3"}])", "session:c"},
      {R"([{"id": "a", "title": "1"}, {"id": "b", "title": "2"}])", "session:b", R"([{"id": "a", "title": "1"}])",
       "session:a"},
      // A session list that fails in between (marked by "!") does not lose the selection.
      {R"([{"id": "a", "title": "1"}, {"id": "b", "title": "2"}, {"id": "c", "title": "3"}])", "session:c",
       "!" R"([{"id": "a", "title": "1"}, {"id": "b", "title": "2"}, {"id": "c", "title": "3"}])", "session:c"},
  };
  for (const Case& c : cases) {
    TuiState state;
    const auto none = Reply::of(parse("null"));
    rebuild_rows(state, Reply::of(parse(R"({"sessions": )" + c.before + "}")), none, none);
    // The rows are sorted, so the place of an id in the JSON says nothing about its index; it has
    // to be looked up after the first rebuild. A missing id stops the test here, before the
    // iterator is turned into an index.
    const auto it = std::find_if(state.rows.begin(), state.rows.end(), [&](const TuiRow& r) { return r.id == c.selected; });
    ASSERT_NE(it, state.rows.end()) << c.selected;
    state.selected = size_t(it - state.rows.begin());
    std::string after = c.after;
    // The marker has to come off before the text is parsed as JSON. The failed rebuild empties the
    // rows and resets the index, so the selected id must survive somewhere other than in the rows
    // for the next rebuild to find "session:c" again.
    if (after.starts_with("!")) {
      after.erase(0, 1);
      rebuild_rows(state, Reply::failed("Vimo runtime is not running: connect failed"), none, none);
      EXPECT_TRUE(state.rows.empty());
    }
    rebuild_rows(state, Reply::of(parse(R"({"sessions": )" + after + "}")), none, none);
    // Stops the test before the index is used below; an empty list would make that access
    // undefined.
    ASSERT_LT(state.selected, state.rows.size()) << c.after;
    // The prompt typed for the selected row knows when that row is gone.
    state.typed_for = RowRef{RowKind::Pty, c.selected, "typed for"};
    // With "b" removed, the expected id is "session:c", so the label stored in the reference comes
    // back. If the row still exists the answer is empty, even when the row has moved.
    EXPECT_EQ(state.typed_for_gone(), c.expected == c.selected ? std::nullopt : std::optional<std::string>("typed for"));
    EXPECT_EQ(state.rows[state.selected].id, c.expected) << c.after;
  }

  // A run row keeps its selection when a session is spawned above it.
  TuiState state;
  // "drafted" has rank 2 and "done" rank 3, so the run starts at index 0, which is also where a
  // new state selects. "s2" has no status and counts as running, rank 1, so it takes index 0 and
  // the selection must move to 1 with the run.
  const auto runs = Reply::of(parse(R"({"runs": [{"id": "r1", "state": "drafted"}]})"));
  rebuild_rows(state, Reply::of(parse(R"({"sessions": [{"id": "s1", "status": "done"}]})")), runs, Reply::of(parse("null")));
  ASSERT_EQ(ids(state), (std::vector<std::string>{"workflow:r1", "session:s1"}));
  rebuild_rows(state, Reply::of(parse(R"({"sessions": [{"id": "s1", "status": "done"}, {"id": "s2"}]})")), runs,
               Reply::of(parse("null")));
  EXPECT_EQ(state.rows[state.selected].id, "workflow:r1");
}

// An empty list has no target, although the selected index is 0 there.
TEST(Rows, SendTargetFollowsKindAndLiveness) {
  TuiState s;
  EXPECT_FALSE(s.send_target());
  s.rows = {
      {"session:a", "t", "running", {}, "a", 0, true, RowKind::Pty},
      {"session:b", "t", "exited", {}, "b", 0, false, RowKind::Pty},
      {"workflow:e", "t", "x", {}, "e", 0, true, RowKind::Eternal},
      {"workflow:d", "t", "x", {}, "", 0, true, RowKind::Dispatch},
      {"todo:x", "t", "x", {}, "x", 0, true, RowKind::Todo},
      {"session:n", "t", "running", {}, std::nullopt, 0, true, RowKind::Pty},
  };
  const std::vector<std::optional<SendTarget>> expected = {
      SendTarget{SendTarget::Kind::Session, "a"}, std::nullopt, SendTarget{SendTarget::Kind::Eternal, "e"},
      SendTarget{SendTarget::Kind::Dispatch, ""},  std::nullopt, std::nullopt, std::nullopt};
  for (size_t i = 0; i < expected.size(); ++i) {
    s.selected = i;
    EXPECT_EQ(s.send_target(), expected[i]) << i;
  }
}

TEST(Rows, TranscriptAndRunSummaryTexts) {
  // The daemon's text as it sends it, a record's after its stream's name: a record that cut
  // an open line keeps the line end the daemon put before it. A chunk without text (an
  // earlier daemon's) shows its bytes.
  const std::vector<std::pair<const char*, std::optional<std::string>>> chunks = {
      {R"({"stream": "stdout", "text": "abc", "chunk": "a\u001b[1mbc"})", "abc"},
      {R"({"stream": "stdin", "text": "\ntyped\n"})", "\n[stdin] typed\n"},
      {R"({"stream": "stdin", "text": "typed\n"})", "[stdin] typed\n"},
      {R"({"stream": "screen", "text": "scr\n"})", "scr\n"},
      {R"({"text": "bare"})", "[out] bare"},
      {R"({"stream": 4, "text": "odd"})", "[out] odd"},
      {R"({"stream": "system", "chunk": "note"})", "[system] note"},
      {R"({"stream": "stdout", "text": "", "chunk": "\u001b[1m"})", std::nullopt},
      {R"({"stream": "system", "text": ""})", std::nullopt},
      {R"({"chunk": 9})", std::nullopt},
  };
  // Text from "stdout" and "screen" is shown bare, other streams get their name in brackets, and a
  // missing or mistyped stream is called "out". Empty text shows nothing, even when the chunk
  // beside it holds bytes, so the bytes are a fallback for absent text only.
  for (const auto& [chunk, shown] : chunks) EXPECT_EQ(chunk_text(parse(chunk)), shown) << chunk;

  TuiRow run{"workflow:r1", "Dispatch · WAVE · grid · Fix", "planning", std::nullopt, "r1", 0, true, RowKind::Dispatch};
  EXPECT_EQ(run_summary(run),
            "Dispatch · WAVE · grid · Fix\nStatus: planning\nProject: none\nRun: r1\n\nType a note and press Enter to "
            "accept or continue this workflow, or use /dispatch commands for explicit control.");
  run.project = "/p";
  // The line breaks on both sides are part of the search, so the path must fill its line alone,
  // with nothing left of the "none" shown before.
  EXPECT_NE(run_summary(run).find("\nProject: /p\n"), std::string::npos);
}

TEST(Rows, BoardLanesAndProjectEntries) {
  const auto lanes = lanes_from_snapshot(parse(R"({
      "columns": [{"key": "todo", "title": "To do"}, {"key": "review"}, 5, {"key": "todo", "title": "Again"}],
      "cards": [{"lane": "todo", "session_id": "s1", "title": "one", "status": "running"},
                {"lane": "doing", "session_id": "s2"},
                {"lane": "review"},
                {"lane": "TODO", "session_id": "s3"}, "junk"]})"));
  const std::vector<BoardLane> expected = {
      {"todo", "To do", {{"s1", "one", "running"}}},
      {"review", "review", {{"", "Untitled", ""}}},
      {"", "", {}},
      {"todo", "Again", {{"s1", "one", "running"}}},
  };
  EXPECT_EQ(lanes, expected);
  // Without a list of columns there are no lanes, but a bad card list costs only the cards: the
  // lane itself remains.
  EXPECT_TRUE(lanes_from_snapshot(parse(R"({"columns": {}, "cards": []})")).empty());
  EXPECT_EQ(lanes_from_snapshot(parse(R"({"columns": [{"key": "a"}], "cards": 3})"))[0].cards.size(), 0u);

  // An entry needs a string id and a root to be listed, because both are used to refer to the
  // project; a missing name is merely replaced by "unnamed".
  EXPECT_EQ(project_entries(parse(R"([{"id": "p1", "root": "/a", "name": "A"}, {"id": "p2", "name": "no root"},
                                       {"id": "p3", "root": "/c"}, {"id": 4, "root": "/d"}, null])")),
            (std::vector<ProjectEntry>{{"p1", "A", "/a"}, {"p3", "unnamed", "/c"}}));
}

// The short form is at most eight bytes. In the accented case the two-byte letter would occupy
// bytes eight and nine, so the cut moves back to seven.
TEST(Rows, ShortIdsAndSortKeys) {
  EXPECT_EQ(short_id("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_id("12345678"), "12345678");
  EXPECT_EQ(short_id("abcde"), "abcde");
  EXPECT_EQ(short_id("abcdefg\xC3\xA9xyz"), "abcdefg");  // never cuts a character in two
  EXPECT_EQ(sort_key_of("2025-01-01T02:00:00+02:00"), 1735689600);
  // The fraction is dropped and a lower-case zone letter is accepted.
  EXPECT_EQ(sort_key_of("2025-01-01T00:00:00.5z"), 1735689600);
  // Half a second before the epoch rounds down to -1; cutting towards zero would give 0, the key
  // that stands for an unreadable time.
  EXPECT_EQ(sort_key_of("1969-12-31T23:59:59.5Z"), -1);
  EXPECT_EQ(sort_key_of("2025-01-01T00:00:00"), 0);
  EXPECT_EQ(sort_key_of("yesterday"), 0);
  EXPECT_EQ(vimo::text::unicode_lower("ÀB\xC4\xB0"), "àbi\xCC\x87");
}

}  // namespace
