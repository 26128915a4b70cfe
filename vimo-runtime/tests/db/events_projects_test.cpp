// The event log and the project list.
#include <gmock/gmock.h>

#include "db/db_test_support.hpp"
#include "vimo/json.hpp"
#include "vimo/uuid.hpp"

namespace vimo::runtime::db::testing {
namespace {

std::vector<int64_t> ids(const std::vector<EventRecord>& events) {
  std::vector<int64_t> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

TEST_F(RuntimeStore, EventsListByCountAndAfterId) {
  for (int i = 1; i <= 10; ++i) {
    // The returned id is the row's own, and a fresh log counts from 1, so the loop index doubles
    // as the expected id.
    EXPECT_EQ(db().append_event("k", std::nullopt, "m" + std::to_string(i), std::nullopt), i);
  }
  using V = std::vector<int64_t>;
  // The count picks the newest events, yet they come back in ascending order: of ten events, 3
  // gives 8, 9, 10 rather than 10, 9, 8.
  EXPECT_EQ(ids(db().list_events(3)), (V{8, 9, 10}));
  EXPECT_EQ(ids(db().list_events(0)), V{});
  // A negative count lifts the limit, whereas zero returns nothing.
  EXPECT_EQ(ids(db().list_events(-1)).size(), 10u);
  // The given id is excluded, so a caller can pass the last id it has seen without getting that
  // event twice.
  EXPECT_EQ(ids(db().list_events_after(8, 100)), (V{9, 10}));
  EXPECT_EQ(ids(db().list_events_after(10, 100)), V{});
  // Here the limit keeps the oldest matches, the opposite end from list_events, so a caller can
  // page forward without gaps.
  EXPECT_EQ(ids(db().list_events_after(0, 2)), (V{1, 2}));
  EXPECT_EQ(ids(db().list_events_after(5, -1)), (V{6, 7, 8, 9, 10}));
}

TEST_F(RuntimeStore, EventIdsAreTheCallingConnectionsOwn) {
  auto other = RuntimeDb::open(db_path());
  const int64_t a = db().append_event("a", std::nullopt, "", std::nullopt);
  // Interleaved with the first connection's appends. Each call must report the row it inserted
  // itself, so the three results are 1, 2, 3 across both connections.
  const int64_t b = other.append_event("b", std::nullopt, "", std::nullopt);
  const int64_t c = db().append_event("c", std::nullopt, "", std::nullopt);
  EXPECT_EQ((std::vector<int64_t>{a, b, c}), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(db().list_events(10)[1].kind, "b");
}

TEST_F(RuntimeStore, EventPayloadsRoundTripAndBadTextReadsAsNull) {
  const auto payload = json::Value::parse(R"({"z":1,"a":[true,null,"ü"],"n":{"x":-2}})");
  db().append_event("session.spawned", std::string("s1"), "spawned", payload);
  db().append_event("daemon.shutdown", std::nullopt, "bye", std::nullopt);
  db().append_event("x", std::nullopt, "scalar", json::Value(nullptr));

  const auto events = db().list_events(10);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload, payload);
  EXPECT_EQ(events[0].subject_id, "s1");
  const auto j = events[1].to_json();
  // Absent values stay in the JSON form as null keys, so the size is six even though this event
  // has neither subject nor payload.
  EXPECT_EQ(j.size(), 6u);
  EXPECT_TRUE(j["payload"].is_null());
  EXPECT_TRUE(j["subject_id"].is_null());
  EXPECT_EQ(j["message"], "bye");

  // Stored compact, keys sorted.
  sqlite3* h = nullptr;
  sqlite3_open(db_path().c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT payload_json FROM events WHERE id = 1", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The text pointer belongs to the statement, so it is compared before sqlite3_finalize releases
  // it.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
               R"({"a":[true,null,"ü"],"n":{"x":-2},"z":1})");
  sqlite3_finalize(st);
  sqlite3_close(h);

  // Four ways to be invalid: an unclosed object, text after a complete value, an empty string and
  // a trailing comma. Each must read as null without an exception, so one damaged row cannot block
  // the log.
  for (const char* bad : {"{oops", "[1] trailing", "", "{\"a\":1,}"}) {
    // The text is pasted between single quotes, so a new case must not contain one.
    raw_exec(std::string("UPDATE events SET payload_json = '") + bad + "' WHERE id = 1");
    EXPECT_TRUE(db().list_events_after(0, 1).at(0).payload.is_null()) << bad;
  }
  // Whitespace around a value is valid JSON, so this payload still parses, unlike trailing text.
  raw_exec("UPDATE events SET payload_json = '  {\"ok\":true}\n' WHERE id = 1");
  EXPECT_EQ(db().list_events(10)[0].payload, json::Value::parse(R"({"ok":true})"));
}

TEST_F(RuntimeStore, UpsertProjectKeepsIdAndCreationForAKnownRoot) {
  const auto first = db().upsert_project("Alpha", "/src/alpha");
  EXPECT_TRUE(uuid::is_hyphenated_lower(first.id));
  EXPECT_EQ(first.created_at, first.updated_at);
  const auto second = db().upsert_project("Alpha Two", "/src/alpha");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.name, "Alpha Two");
  // Not strictly greater, because both calls may receive the same time stamp.
  EXPECT_GE(second.updated_at, first.updated_at);
  EXPECT_EQ(db().list_projects().size(), 1u);
  EXPECT_EQ(second.to_json(), json::Value({{"id", first.id},
                                              {"name", "Alpha Two"},
                                              {"root", "/src/alpha"},
                                              {"created_at", first.created_at},
                                              {"updated_at", second.updated_at}}));
}

TEST_F(RuntimeStore, UpsertReadBackFindsItsOwnRowWhenAnotherIsNamedLikeTheId) {
  const auto first = db().upsert_project("one", "/one");
  // A second project whose name is the first one's id, and a third whose root is it.
  db().upsert_project(first.id, "/two");
  // The returned record must be the row for the root just written, even though another row carries
  // this project's id as its name.
  EXPECT_EQ(db().upsert_project("one again", "/one").root, "/one");
  // The text is the id of one project and the name of another; the id match wins.
  EXPECT_EQ(db().resolve_project(first.id)->root, "/one");
}

TEST_F(RuntimeStore, ProjectsListInCaseInsensitiveNameOrderThenRoot) {
  db().upsert_project("beta", "/b");
  db().upsert_project("Alpha", "/z");
  db().upsert_project("alpha", "/a");
  db().upsert_project("Gamma", "/g");
  std::vector<std::string> roots;
  for (const auto& p : db().list_projects()) roots.push_back(p.root);
  // Alpha and alpha tie when case is ignored, so the root decides and /a precedes /z. Plain byte
  // order would instead give /z, /g, /a, /b.
  EXPECT_EQ(roots, (std::vector<std::string>{"/a", "/z", "/b", "/g"}));
}

TEST_F(RuntimeStore, ResolveProjectExactThenShortestLiteralMatch) {
  const auto web = db().upsert_project("web", "/src/web");
  db().upsert_project("webshop", "/src/shop");
  db().upsert_project("100%_done", "/src/pct");
  db().upsert_project("back\\slash", "/src/bs");

  struct Case {
    std::string text;
    std::optional<std::string> root;
  };
  // An exact id, name or root comes first, so "web" is not confused with "webshop". Otherwise a
  // part of the text is enough, in either case, and the shortest candidate wins: "eb" occurs in
  // both names and yields web. The characters %, _ and backslash stand for themselves; as a
  // wildcard, "1_0" would match the start of "100%_done", but it finds nothing.
  const Case cases[] = {
      {web.id, "/src/web"},    {"web", "/src/web"},     {"/src/shop", "/src/shop"},
      {"WEB", "/src/web"},     {"shop", "/src/shop"},   {"eb", "/src/web"},
      {"0%_", "/src/pct"},     {"0%x", std::nullopt},   {"1_0", std::nullopt},
      {"k\\s", "/src/bs"},     {"ks", std::nullopt},    {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = db().resolve_project(c.text);
    // Maps the result to its root or to nullopt, so that an unexpected miss is reported as a
    // mismatch instead of dereferencing an empty optional.
    EXPECT_EQ(found ? std::optional<std::string>(found->root) : std::nullopt, c.root) << c.text;
  }
}

TEST_F(RuntimeStore, ActiveProjectFollowsMetaKey) {
  EXPECT_EQ(db().active_project(), std::nullopt);
  const auto p = db().upsert_project("p", "/p");
  db().set_meta("active_project_id", p.id);
  EXPECT_EQ(db().active_project()->id, p.id);
  // An id that no project has gives no active project rather than an error.
  db().set_meta("active_project_id", "vanished");
  EXPECT_EQ(db().active_project(), std::nullopt);
}

}  // namespace
}  // namespace vimo::runtime::db::testing
