// The SQLite layer's kept statements: a text in use twice at once, reuse after a failure or an
// abandoned query, and a schema changed by another connection; how a write past the file-size
// limit is classified.
#include <gmock/gmock.h>

#include <vector>

#include "db/db_test_support.hpp"
#include "vimo/testing/small_disk.hpp"

namespace vimo::runtime::db::testing {
namespace {

using sqlite::Connection;

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
constexpr const char* kSelectAll = "SELECT value FROM t ORDER BY value";

class SqliteLayer : public ::testing::Test {
 protected:
  Connection open() {
    Connection c = Connection::open((dir_.path() / "layer.sqlite").string(), kFlags);
    c.set_busy_timeout(5000);
    return c;
  }
  static std::vector<std::string> rest(sqlite::Statement& stmt) {
    std::vector<std::string> out;
    while (stmt.step()) out.push_back(stmt.text(0));
    return out;
  }
  void SetUp() override {
    conn_.exec("PRAGMA journal_mode = WAL");
    conn_.exec("CREATE TABLE t (value TEXT NOT NULL UNIQUE); INSERT INTO t VALUES ('a'), ('b'), ('c')");
  }

  TempDir dir_;
  Connection conn_ = open();
};

TEST_F(SqliteLayer, SameTextWhileStillSteppingGetsAStatementOfItsOwn) {
  auto first = conn_.prepare(kSelectAll);
  ASSERT_TRUE(first.step());
  EXPECT_EQ(first.text(0), "a");
  {
    auto second = conn_.prepare(kSelectAll);
    EXPECT_THAT(rest(second), ::testing::ElementsAre("a", "b", "c"));
    // A third use while both are open, and a use after the second is done.
    auto third = conn_.prepare(kSelectAll);
    EXPECT_THAT(rest(third), ::testing::ElementsAre("a", "b", "c"));
  }
  EXPECT_THAT(rest(first), ::testing::ElementsAre("b", "c"));
  auto again = conn_.prepare(kSelectAll);
  EXPECT_THAT(rest(again), ::testing::ElementsAre("a", "b", "c"));
}

TEST_F(SqliteLayer, ReuseStartsOverWithoutBindingsAfterFailuresAndAbandonedQueries) {
  constexpr const char* kInsert = "INSERT INTO t(value) VALUES (?1)";
  // A constraint failure, then the same text again.
  EXPECT_THROW(conn_.prepare(kInsert).bind_text(1, "a").run(), Error);
  conn_.prepare(kInsert).bind_text(1, "d").run();
  // A failed bind leaves nothing behind either.
  EXPECT_THROW(conn_.prepare(kInsert).bind_text(2, "x"), Error);
  EXPECT_THROW(conn_.prepare(kInsert).run(), Error);  // ?1 unbound: NULL into NOT NULL

  constexpr const char* kEcho = "SELECT ?1";
  {
    auto bound = conn_.prepare(kEcho);
    bound.bind_text(1, "left over");
    ASSERT_TRUE(bound.step());
  }
  auto unbound = conn_.prepare(kEcho);
  ASSERT_TRUE(unbound.step());
  EXPECT_TRUE(unbound.is_null(0));

  // A query dropped after its first row does not keep reading the file as it was then.
  {
    auto abandoned = conn_.prepare(kSelectAll);
    ASSERT_TRUE(abandoned.step());
  }
  open().exec("INSERT INTO t VALUES ('e')");
  auto fresh = conn_.prepare(kSelectAll);
  EXPECT_THAT(rest(fresh), ::testing::ElementsAre("a", "b", "c", "d", "e"));

  // Texts that never prepared are not kept in any form.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(conn_.prepare("SELECT FROM nowhere"), Error);
    EXPECT_THROW(conn_.prepare("SELECT 1; SELECT 2"), Error);
  }
}

TEST_F(SqliteLayer, KeptStatementFollowsASchemaChangedByAnotherConnection) {
  auto before = conn_.prepare(kSelectAll);
  EXPECT_THAT(rest(before), ::testing::ElementsAre("a", "b", "c"));
  open().exec("DROP TABLE t; CREATE TABLE t (extra INTEGER, value TEXT); INSERT INTO t VALUES (1, 'z')");
  auto after = conn_.prepare(kSelectAll);
  EXPECT_THAT(rest(after), ::testing::ElementsAre("z"));
}

// The limit fails the write as a full disk does: a failure that passes, after which the same
// write goes through once the limit is lifted. Run in a child, which the limit binds alone.
TEST_F(SqliteLayer, AWritePastTheFileSizeLimitIsAFailureThatPasses) {
  const std::string path = (dir_.path() / "limited.sqlite").string();
  const std::string outcome = vimo::testing::in_child([&] {
    Connection c = Connection::open(path, kFlags);
    c.exec("PRAGMA journal_mode = WAL");
    c.exec("CREATE TABLE big (value TEXT NOT NULL)");
    if (!vimo::testing::limit_file_size(64 * 1024)) return std::string("no limit");
    const std::string value(1 << 20, 'x');
    std::string seen;
    try {
      c.prepare("INSERT INTO big VALUES (?1)").bind_text(1, value).run();
      seen = "stored past the limit";
    } catch (const sqlite::PassingError& e) {
      seen = "passing: " + e.message();
    } catch (const Error& e) {
      seen = "for good: " + e.message();
    }
    vimo::testing::limit_file_size(RLIM_INFINITY);
    c.prepare("INSERT INTO big VALUES (?1)").bind_text(1, value).run();
    auto count = c.prepare("SELECT count(*) FROM big");
    count.step();
    return seen + "; then " + std::to_string(count.int64(0)) + " row";
  });
  EXPECT_EQ(outcome, "passing: disk I/O error; then 1 row");
}

}  // namespace
}  // namespace vimo::runtime::db::testing
