// Transcript windows read against the whole transcript, on a real store: every window, cut
// anywhere, shows what the whole shows from there, and finding where it starts reads the
// transcript forward once, not back from each window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transcript_text.hpp"
#include "vimo/core/escape_stream.hpp"
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/testing/scoped_env.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::runtime::daemon {
namespace {

using core::escapes::Policy;

constexpr int64_t kPage = 500;

struct Piece {
  std::string stream;
  std::string bytes;
  size_t chunk_size;  // the piece is stored cut into chunks of this size
};

std::string repeated(std::string_view unit, size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  return s;
}

class TranscriptReadingsTest : public ::testing::Test {
 protected:
  db::RuntimeDb& db() { return db_; }
  // Stores the pieces as the session's chunks; the bytes of its output, chunk by chunk.
  std::vector<std::string> store(const std::vector<Piece>& pieces) {
    id_ = "s" + std::to_string(++sessions_);
    db::SessionRecord row;
    row.id = id_;
    row.title = id_;
    row.kind = "pty";
    row.status = "stopped";
    row.command = "/bin/zsh";
    row.created_at = row.updated_at = timefmt::store_now();
    db().insert_session(row);
    std::vector<std::string> chunks;
    for (const Piece& p : pieces) {
      std::vector<std::string_view> cut;
      for (size_t at = 0; at < p.bytes.size(); at += p.chunk_size) cut.push_back(std::string_view(p.bytes).substr(at, p.chunk_size));
      db().append_transcripts(id_, p.stream, cut);
      for (const auto c : cut) chunks.emplace_back(c);
    }
    return chunks;
  }

  // The texts of the chunks from `cursor` on, page by page, as a follower reads them; with
  // `own_line_start`, as a tail from there shows them.
  std::string follow_from(TranscriptReadings& readings, int64_t cursor, bool own_line_start) {
    std::string text;
    for (int64_t after = cursor - 1;;) {
      const auto page = db().transcript_after(id_, after, kPage);
      if (page.empty()) return text;
      std::vector<ChunkText> texts = readings.read(db(), id_, page, ChunkStart::Continued);
      // Up to the first text shown, however many pages show nothing.
      if (own_line_start && text.empty()) start_own_line(texts, 0);
      for (const auto& t : texts) text += t.text;
      after = page.back().cursor;
    }
  }

  // Windows read from around each piece's end and from inside it, each against the whole: from
  // chunk k on, a window shows the whole text from where the output before chunk k left it;
  // one shown as the start of a tail has no line end that only ends a line before it.
  void expect_windows_read_as_the_whole(const char* name, const std::vector<Piece>& pieces) {
    const std::vector<std::string> chunks = store(pieces);
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    const std::string whole = core::escapes::strip(Policy::Read, all);
    std::vector<size_t> starts;
    size_t at = 0;
    for (const Piece& p : pieces) {
      const size_t n = (p.bytes.size() + p.chunk_size - 1) / p.chunk_size;
      for (const size_t k : {at + n / 2, at + n - 1})
        if (starts.empty() || k > starts.back()) starts.push_back(k);
      at += n;
    }
    TranscriptReadings warm;
    core::escapes::Stream before(Policy::Read);  // the output before chunk k
    std::string shown;
    size_t fed = 0;
    for (const size_t k : starts) {
      for (; fed < k; ++fed) before.feed(chunks[fed], shown);
      core::escapes::Stream ended = before;
      std::string shown_before = shown;
      ended.finish(shown_before);
      ASSERT_TRUE(whole.starts_with(shown_before)) << name;
      const std::string from_here = whole.substr(shown_before.size());
      const bool closes_line = !shown_before.empty() && !shown_before.ends_with('\n') && from_here.starts_with('\n');
      const std::string said = std::string(name) + ", window from chunk " + std::to_string(k);
      TranscriptReadings cold;
      EXPECT_EQ(follow_from(cold, int64_t(k) + 1, false), from_here) << said;
      EXPECT_EQ(follow_from(warm, int64_t(k) + 1, true), from_here.substr(closes_line ? 1 : 0)) << said;
    }
  }

  vimo::testing::TempDir dir_{"vimo-readings-test"};
  db::RuntimeDb db_ = db::RuntimeDb::open(dir_.path() / "runtime.sqlite");
  std::string id_;
  int sessions_ = 0;
};

// Only output, cut where a line, an open line or a carriage return meets a run of sequences with
// no character between (millions of them, however small their chunks), or a plain log.
TEST_F(TranscriptReadingsTest, EveryWindowOfOutputReadsAsTheWhole) {
  const std::string csi_run = repeated("\x1b[0m", 4'100'000);
  const struct {
    const char* name;
    std::vector<Piece> pieces;
  } cases[] = {
      {"line, then 4 MB of sequences in 4 KiB chunks, then an empty line",
       {{"stdout", "abc\n", 4}, {"stdout", csi_run, 4096}, {"stdout", "\ndef\n", 5}}},
      {"open line, then 4 MB of sequences, then its end",
       {{"stdout", "abc", 3}, {"stdout", csi_run, 4096}, {"stdout", "\ndef\n", 5}}},
      {"carriage return, then 4 MB of sequences, then the next line",
       {{"stdout", "abc\r", 4}, {"stdout", csi_run, 4096}, {"stdout", "def\n", 4}}},
      {"plain lines in chunks that cut them",
       {{"stdout", repeated("a line of a plain log\n", 3'000'000), 4096}, {"stdout", "last", 4}}},
  };
  for (const auto& c : cases) expect_windows_read_as_the_whole(c.name, c.pieces);
}

TEST_F(TranscriptReadingsTest, AWindowInsideTwentyMegabytesOfSequencesReadsAsTheWhole) {
  expect_windows_read_as_the_whole("carriage return, then 20 MB of sequences in 64 KiB chunks",
                                   {{"stdout", "abc\r", 4}, {"stdout", repeated("\x1b[1;31m", 20'000'000), 65536},
                                    {"stdout", "def\n", 4}});
}

// Records (sends, notes) are lines of their own: the output's open line is ended before one,
// and the line end that then only ends that line is not shown again, in every window.
TEST_F(TranscriptReadingsTest, RecordsAreLinesOfTheirOwnInEveryWindow) {
  store({{"stdout", "abc", 3},
         {"stdin", "typed", 5},
         {"stdout", "\x1b[0m", 4},
         {"stdout", "\ndef", 4},
         {"system", "note\n", 5},
         {"stdout", "\n\nghi\n", 6}});
  const std::string whole = "abc\ntyped\ndef\nnote\n\nghi\n";
  const std::vector<std::string> from = {whole, "typed\ndef\nnote\n\nghi\n", "def\nnote\n\nghi\n", "def\nnote\n\nghi\n",
                                         "note\n\nghi\n", "\nghi\n"};
  TranscriptReadings readings;
  for (size_t k = 0; k < from.size(); ++k) {
    EXPECT_EQ(follow_from(readings, int64_t(k) + 1, true), from[k]) << "window from chunk " << k;
    TranscriptReadings cold;
    EXPECT_EQ(follow_from(cold, int64_t(k) + 1, true), from[k]) << "window from chunk " << k;
  }
  // Continued from the chunk after "abc": the record ends the open line.
  EXPECT_EQ(follow_from(readings, 2, false), "\ntyped\ndef\nnote\n\nghi\n");
  // A read's own lines: each chunk's text on its own, nothing that only ends another line.
  std::vector<std::string> lines;
  for (const auto& t : readings.read(db(), id_, db().transcript_after(id_, 0, 10), ChunkStart::OwnLine))
    lines.push_back(t.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "typed", "", "def", "note\n", "\nghi\n"}));
}

// Where a window starts is found from the nearest point remembered before it: once the
// transcript has been read forward, a tail, the windows after it and a window anywhere read
// a bounded number of chunks, however long the transcript is.
TEST_F(TranscriptReadingsTest, AWindowReadsWhatLiesBetweenItAndAKnownPoint) {
  const std::string log = repeated("plain output with no sequence in it\n", 16 * 1024 * 1024);
  store({{"stdout", log, 4096}});
  const auto total = int64_t(db().transcript_tail(id_, 1).back().cursor);
  TranscriptReadings readings;
  readings.read(db(), id_, db().transcript_tail(id_, 20), ChunkStart::OwnLine);
  const uint64_t first = readings.chunks_scanned();
  EXPECT_EQ(first, uint64_t(total - 20));  // once, forward
  readings.read(db(), id_, db().transcript_tail(id_, 20), ChunkStart::OwnLine);
  EXPECT_EQ(readings.chunks_scanned(), first);
  db().append_transcript(id_, "stdout", "more\n");
  readings.read(db(), id_, db().transcript_after(id_, total, 20), ChunkStart::Continued);
  EXPECT_EQ(readings.chunks_scanned(), first);
  readings.read(db(), id_, db().transcript_after(id_, total / 2, 20), ChunkStart::Continued);
  // 1 MiB of chunks at most lies between a remembered point and any chunk.
  EXPECT_LE(readings.chunks_scanned() - first, uint64_t(1024 * 1024 / 4096 + 1));
}

}  // namespace
}  // namespace vimo::runtime::daemon
