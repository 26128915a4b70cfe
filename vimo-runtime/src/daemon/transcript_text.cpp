#include "transcript_text.hpp"

#include <iterator>
#include <limits>
#include <string_view>

namespace vimo::runtime::daemon {

namespace {

using core::escapes::Policy;
using core::escapes::Stream;

constexpr std::string_view kOutput = "stdout";
// Chunks read from the store at a time while a reading is carried forward.
constexpr int64_t kScanBatch = 256;
// A reading is remembered each time this much output has been read past the last one, and at
// each window's end, so that any window is this far at most from where its reading is known.
constexpr size_t kPointSpacing = 1024 * 1024;
// A session keeps this many points at most (every other one goes when there are more, the
// newest stays), and this many sessions are remembered, the least recently read going first.
constexpr size_t kMaxPoints = 128;
constexpr size_t kMaxSessions = 64;

// Reads `chunk` on from `reading`: the text the whole transcript shows for it, laid out as
// `start` asks.
ChunkText read_chunk(Reading& reading, const db::TranscriptChunkRecord& chunk, ChunkStart start) {
  ChunkText shown;
  std::string text;
  if (chunk.stream == kOutput) {
    const bool open = reading.output.line_open();
    reading.output.feed(chunk.chunk, text);
    // A line end that only ends the line a record cut, or one the window does not show.
    const bool closes = open && text.starts_with('\n');
    const bool dropped = closes && (start == ChunkStart::OwnLine || reading.at_line_start);
    const std::string_view whole = std::string_view(text).substr(closes && reading.at_line_start ? 1 : 0);
    if (!whole.empty()) reading.at_line_start = whole.ends_with('\n');
    if (dropped) text.erase(0, 1);
    shown.ends_line_before = closes && !dropped;
    shown.text = std::move(text);
    return shown;
  }
  Stream record(Policy::Read);
  record.feed(chunk.chunk, text);
  record.finish(text);
  if (text.empty()) return shown;
  if (start == ChunkStart::OwnLine) {
    shown.text = std::move(text);
  } else {
    shown.ends_line_before = !reading.at_line_start;
    shown.text = shown.ends_line_before ? "\n" + text : std::move(text);
    if (!shown.text.ends_with('\n')) shown.text += '\n';
  }
  reading.at_line_start = true;
  return shown;
}

}  // namespace

void start_own_line(std::vector<ChunkText>& texts, size_t first) {
  for (size_t i = first; i < texts.size(); ++i) {
    ChunkText& t = texts[i];
    if (t.ends_line_before) {
      t.text.erase(0, 1);
      t.ends_line_before = false;
    }
    if (!t.text.empty()) return;
  }
}

uint64_t TranscriptReadings::chunks_scanned() const {
  std::lock_guard lock(mutex_);
  return chunks_scanned_;
}

void TranscriptReadings::remember(const std::string& session_id, int64_t cursor, const Reading& reading) {
  std::lock_guard lock(mutex_);
  if (!sessions_.contains(session_id) && sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
      if (it->second.used < oldest->second.used) oldest = it;
    sessions_.erase(oldest);
  }
  Session& session = sessions_[session_id];
  session.used = ++uses_;
  session.after.insert_or_assign(cursor, reading);
  if (session.after.size() <= kMaxPoints) return;
  bool drop = true;
  for (auto it = session.after.begin(); it != std::prev(session.after.end());) {
    it = drop ? session.after.erase(it) : std::next(it);
    drop = !drop;
  }
}

// The reading once every chunk before `cursor` is read: from the nearest point remembered
// before it (or the transcript's start), carried forward through the chunks between.
Reading TranscriptReadings::before(db::RuntimeDb& db, const std::string& session_id, int64_t cursor) {
  Reading reading;
  int64_t after = std::numeric_limits<int64_t>::min();
  {
    std::lock_guard lock(mutex_);
    if (const auto found = sessions_.find(session_id); found != sessions_.end()) {
      Session& session = found->second;
      session.used = ++uses_;
      if (auto point = session.after.lower_bound(cursor); point != session.after.begin()) {
        --point;
        after = point->first;
        reading = point->second;
      }
    }
  }
  size_t since_point = 0;
  uint64_t scanned = 0;
  for (bool more = true; more;) {
    const auto rows = db.transcript_after(session_id, after, kScanBatch);
    more = int64_t(rows.size()) == kScanBatch;
    for (const auto& row : rows) {
      if (row.cursor >= cursor) {
        more = false;
        break;
      }
      read_chunk(reading, row, ChunkStart::Continued);
      after = row.cursor;
      ++scanned;
      since_point += row.chunk.size();
      if (since_point >= kPointSpacing) {
        remember(session_id, after, reading);
        since_point = 0;
      }
    }
  }
  std::lock_guard lock(mutex_);
  chunks_scanned_ += scanned;
  return reading;
}

std::vector<ChunkText> TranscriptReadings::read(db::RuntimeDb& db, const std::string& session_id,
                                                const std::vector<db::TranscriptChunkRecord>& window,
                                                ChunkStart start) {
  std::vector<ChunkText> texts;
  if (window.empty()) return texts;
  texts.reserve(window.size());
  Reading reading = before(db, session_id, window.front().cursor);
  // A window read again (a tail, a page asked for twice) starts here without a step.
  remember(session_id, window.front().cursor - 1, reading);
  for (const auto& chunk : window) texts.push_back(read_chunk(reading, chunk, start));
  remember(session_id, window.back().cursor, reading);
  return texts;
}

}  // namespace vimo::runtime::daemon
