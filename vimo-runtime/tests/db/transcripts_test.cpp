// Transcript chunks: cursors (also across connections), tail/after windows, literal search.
#include <gmock/gmock.h>

#include <atomic>
#include <set>
#include <thread>

#include "db/db_test_support.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::db::testing {
namespace {

// Exercises how transcript chunks are numbered, read back and searched, through the fixture's
// store and, where sharing matters, through further connections to the same file. Most tests
// insert a session first, because appending to an unknown one throws, then append chunks and
// compare the cursors or texts that come back. Cursors start at 1 in each session and windows are
// read oldest first, while searches span sessions and return the newest match first.
std::vector<int64_t> cursors(const std::vector<TranscriptChunkRecord>& chunks) {
  std::vector<int64_t> out;
  for (const auto& c : chunks) out.push_back(c.cursor);
  return out;
}

TEST_F(RuntimeStore, CursorsCountPerSessionFromOne) {
  db().insert_session(make_session("a"));
  db().insert_session(make_session("b"));
  EXPECT_EQ(db().append_transcript("a", "stdout", "1"), 1);
  EXPECT_EQ(db().append_transcript("a", "stdin", "2"), 2);
  EXPECT_EQ(db().append_transcript("b", "system", "first of b"), 1);
  auto other = RuntimeDb::open(db_path());
  // Getting 3 here means the next cursor comes from the shared file; a count kept inside each
  // connection would have started again at 1.
  EXPECT_EQ(other.append_transcript("a", "stdout", "3"), 3);

  const auto chunks = db().transcript_tail("a", 10);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].stream, "stdin");
  EXPECT_EQ(chunks[1].chunk, "2");
  const auto j = chunks[0].to_json();
  EXPECT_EQ(j.size(), 4u);
  EXPECT_EQ(j["cursor"], 1);
  EXPECT_EQ(j["created_at"], chunks[0].created_at);
}

TEST_F(RuntimeStore, BatchAppendKeepsOrderAndCursorsAndIsAllOrNothing) {
  db().insert_session(make_session("a"));
  db().append_transcript("a", "stdout", "0");
  // The return value is the cursor of the batch's last chunk: "0" took 1, so the three new ones
  // take 2, 3 and 4.
  EXPECT_EQ(db().append_transcripts("a", "stdout", {"1", "2", "3"}), 4);
  const auto chunks = db().transcript_after("a", 0, 10);
  EXPECT_EQ(cursors(chunks), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(chunks[3].chunk, "3");

  // An unknown session fails the batch at its first row: nothing of it stays, and the
  // connection is usable afterwards.
  EXPECT_THROW(db().append_transcripts("no-such-session", "stdout", {"x", "y"}), Error);
  EXPECT_EQ(db().search_transcripts("x", 10).size(), 0u);
  // The failed batch used up no cursor and left no transaction open, so this append follows
  // directly on 4.
  EXPECT_EQ(db().append_transcripts("a", "stdout", {"5"}), 5);

  auto other = RuntimeDb::open(db_path());
  EXPECT_EQ(other.in_read_transaction([](RuntimeDb& d) { return d.transcript_tail("a", 1).back().cursor; }), 5);
}

TEST_F(RuntimeStore, ConcurrentConnectionsGetDistinctGapFreeCursors) {
  db().insert_session(make_session("shared"));
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 150;
  // Sized before the threads start, and each thread touches only its own element, so the pushes
  // need no lock.
  std::vector<std::vector<int64_t>> got(kWriters);
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      try {
        auto conn = RuntimeDb::open(db_path());
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kPerWriter; ++i) {
          got[w].push_back(conn.append_transcript("shared", "stdout", "w" + std::to_string(w)));
        }
      } catch (const Error& e) {
        // An exception that left the thread function would end the whole process, so it is turned
        // into a test failure here.
        ADD_FAILURE() << e.joined();
        ++failures;
      }
    });
  }
  // Writers that have opened their connection spin until now, which makes their appends overlap as
  // much as possible.
  go = true;
  for (auto& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0);

  std::set<int64_t> all;
  for (const auto& v : got) {
    // Each writer must see its own cursors rise. Equal neighbours would pass this check, but they
    // would make the set below too small.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    all.insert(v.begin(), v.end());
  }
  // 600 distinct values with a minimum of 1 and a maximum of 600 can only be 1 to 600, so nothing
  // is missing or given twice.
  EXPECT_EQ(all.size(), size_t{kWriters * kPerWriter});
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kWriters * kPerWriter);
  const auto stored = cursors(db().transcript_tail("shared", -1));
  EXPECT_EQ(stored.size(), size_t{kWriters * kPerWriter});
  EXPECT_EQ(stored.back(), kWriters * kPerWriter);
}

TEST_F(RuntimeStore, TailAndAfterWindows) {
  db().insert_session(make_session("s"));
  for (int i = 1; i <= 10; ++i) db().append_transcript("s", "stdout", std::to_string(i));
  struct Case {
    std::vector<TranscriptChunkRecord> got;
    std::vector<int64_t> want;
  };
  // A limit of 0 gives nothing and -1 gives everything. The tail picks the last rows but lists
  // them in rising order, and the cursor passed to transcript_after is itself excluded: after 2
  // with limit 3 gives 3, 4, 5.
  const Case cases[] = {
      {db().transcript_tail("s", 3), {8, 9, 10}},
      {db().transcript_tail("s", 0), {}},
      {db().transcript_tail("s", -1), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {db().transcript_tail("other", 3), {}},
      {db().transcript_after("s", 8, 100), {9, 10}},
      {db().transcript_after("s", 2, 3), {3, 4, 5}},
      {db().transcript_after("s", 10, 100), {}},
      {db().transcript_after("s", 7, -1), {8, 9, 10}},
      {db().transcript_after("s", 0, 0), {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cursors(cases[i].got), cases[i].want) << i;
  EXPECT_EQ(db().transcript_tail("s", 1)[0].chunk, "10");
}

TEST_F(RuntimeStore, SearchIsLiteralCaseInsensitiveAsciiAndNewestFirst) {
  db().insert_session(make_session("s"));
  const std::vector<std::string> chunks = {
      "50% done",     // 1
      "500 done",     // 2
      "a_b",          // 3
      "axb",          // 4
      "C:\\Users\\x", // 5
      "C:Users",      // 6
      "HELLO World",  // 7
      "50\\abc",      // 8
      "ends with \\", // 9
      "ÄÖ",           // 10
  };
  for (const auto& c : chunks) db().append_transcript("s", "stdout", c);

  auto hits = [&](const std::string& q) {
    std::vector<std::string> out;
    for (const auto& m : db().search_transcripts(q, 100)) out.push_back(m.chunk);
    return out;
  };
  using V = std::vector<std::string>;
  // As a LIKE wildcard the percent sign would also let "500 done" and "50\abc" through; likewise
  // the underscore in the next query would let "axb" through.
  EXPECT_EQ(hits("0%"), V{"50% done"});
  EXPECT_EQ(hits("a_b"), V{"a_b"});
  // If the backslash were taken as an escape, this query would find "C:Users" instead, and the
  // next one would find "50% done".
  EXPECT_EQ(hits("C:\\Users"), V{"C:\\Users\\x"});
  EXPECT_EQ(hits("50\\%"), V{});
  EXPECT_EQ(hits("50\\"), V{"50\\abc"});
  // Chunks 9, 8 and 5, newest first. The extra parentheses keep the macro from splitting its
  // arguments at the commas in the braces.
  EXPECT_EQ(hits("\\"), (V{"ends with \\", "50\\abc", "C:\\Users\\x"}));
  EXPECT_EQ(hits("hello world"), V{"HELLO World"});
  EXPECT_EQ(hits("äö"), V{});  // only ASCII letters fold
  EXPECT_EQ(hits("ÄÖ"), V{"ÄÖ"});
  // An empty query matches every chunk, so only the limit decides how many come back.
  EXPECT_EQ(db().search_transcripts("", 3).size(), 3u);
  EXPECT_EQ(db().search_transcripts("", 3)[0].chunk, "ÄÖ");
  EXPECT_EQ(db().search_transcripts("", -1).size(), chunks.size());
  EXPECT_TRUE(db().search_transcripts("done", 0).empty());
}

TEST_F(RuntimeStore, SearchMatchCarriesSessionTitleOrEmpty) {
  db().insert_session(make_session("s"));
  db().append_transcript("s", "stdin", "needle");
  // A chunk whose session row vanished without the cascade (foreign keys off on that connection).
  raw_exec(
      "INSERT INTO transcript_chunks(session_id, stream, chunk, created_at, cursor) "
      "VALUES ('gone', 'stdout', 'needle too', '2026-01-01T00:00:00+00:00', 1)");
  const auto matches = db().search_transcripts("needle", 10);
  // The orphaned chunk was inserted last and so comes first; a missing session row leaves the
  // title empty and does not drop the match.
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].to_json(), json::Value::parse(R"({"session_id":"gone","title":"",
      "cursor":1,"stream":"stdout","chunk":"needle too","created_at":"2026-01-01T00:00:00+00:00"})"));
  EXPECT_EQ(matches[1].title, "title of s");
  EXPECT_EQ(matches[1].stream, "stdin");
}

// A search reads the store window by window; the matches are the same as one read's, newest
// first, across windows and over the gap a deleted session leaves.
TEST_F(RuntimeStore, SearchReadsWindowByWindowOverGaps) {
  db().insert_session(make_session("kept"));
  db().insert_session(make_session("gone"));
  const int64_t window = RuntimeDb::kSearchWindow;
  std::vector<std::string> kept;
  // Ids run from 1, so chunk i has id i + 1. The session to be deleted holds ids window / 2 + 1 to
  // 2 * window + 5, which leaves a gap that covers the whole middle window and reaches into both
  // neighbours.
  for (int64_t i = 0; i < 3 * window; ++i) {
    const std::string chunk = (i % 1000 == 7 ? "hit " : "miss ") + std::to_string(i);
    if (i >= window / 2 && i < 2 * window + 5) {
      db().append_transcript("gone", "stdout", chunk);
    } else {
      db().append_transcript("kept", "stdout", chunk);
      // Inserting at the front builds the expected list newest first, as the search returns it.
      if (chunk.starts_with("hit")) kept.insert(kept.begin(), chunk);
    }
  }
  db().delete_session("gone");
  auto hits = [&](int64_t limit) {
    std::vector<std::string> out;
    for (const auto& m : db().search_transcripts("hit", limit)) out.push_back(m.chunk);
    return out;
  };
  EXPECT_EQ(hits(-1), kept);
  // The limit counts matches over all windows together. This line needs at least three surviving
  // hits, so the window must stay large enough for one hit per 1000 chunks to supply them.
  EXPECT_EQ(hits(3), std::vector<std::string>(kept.begin(), kept.begin() + 3));
  const RuntimeDb::SearchWindow newest = db().search_transcripts_window("hit", -1, db().search_start());
  size_t in_newest = 0;  // ids past 2 windows: the chunks from 2 windows on
  for (int64_t i = 2 * window; i < 3 * window; ++i) in_newest += (i % 1000 == 7 && i >= 2 * window + 5);
  EXPECT_EQ(newest.matches.size(), in_newest);
  // The value is an exclusive upper bound for the next read: the newest id left below this window
  // is window / 2, hence one more than that.
  EXPECT_EQ(newest.next_before, window / 2 + 1);  // the deleted session's ids in one step
  // Zero says that nothing older is left, which is where a caller reading window by window stops.
  EXPECT_EQ(db().search_transcripts_window("hit", -1, window / 2 + 1).next_before, 0);
}

}  // namespace
}  // namespace vimo::runtime::db::testing
