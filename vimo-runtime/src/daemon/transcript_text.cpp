#include "transcript_text.hpp"

#include <optional>
#include <string_view>

#include "vimo/core/escape_stream.hpp"

namespace vimo::runtime::daemon {

namespace {

using core::escapes::Policy;
using core::escapes::Stream;

constexpr std::string_view kOutput = "stdout";
// How much of the output before a window is read, at most, for the state the window starts in;
// the first look takes a few chunks, each next one more.
constexpr size_t kLookbackBytes = 256 * 1024;
constexpr int64_t kLookbackFirstChunks = 2;
// Each of these puts the parser in one state, whatever state it was in.
constexpr std::string_view kResets = "\x1b\x18\x1a";
constexpr int64_t kForwardBatch = 256;
// Output that never settles (sequences with no character between them, over and over) is
// not followed further back than this.
constexpr int kMaxDepth = 4;

void feed(Stream& stream, std::string_view chunk) {
  std::string discarded;
  stream.feed(chunk, discarded);
}

// The output stream in the state its chunks below `cursor` leave it. Usually the few chunks
// before it settle the state. When they hold no ESC, CAN or SUB over the whole look, they are
// text or the body of a control string of any length: the newest chunk holding one is found
// by a byte search in the store, and the state is carried from it through the chunks after
// it, which a string skips unparsed and text leaves as text.
Stream output_before(db::RuntimeDb& db, const std::string& id, int64_t cursor, int depth) {
  std::vector<db::TranscriptChunkRecord> before;  // newest first
  size_t bytes = 0;
  bool at_start = false;
  size_t known_at = 0;  // the chunk (in `before`) in which the parser's state became known
  Stream stream = Stream::resumed(Policy::Read);
  for (int64_t batch = kLookbackFirstChunks, from = cursor;; batch *= 4) {
    auto rows = db.stream_chunks_before(id, kOutput, from, batch);
    at_start = int64_t(rows.size()) < batch;
    for (auto& row : rows) {
      bytes += row.chunk.size();
      before.push_back(std::move(row));
    }
    stream = Stream::resumed(Policy::Read);
    for (size_t i = before.size(); i-- > 0;) {
      const bool known = stream.parser_known();
      feed(stream, before[i].chunk);
      if (!known && stream.parser_known()) known_at = i;
    }
    if (stream.settled() || at_start || bytes >= kLookbackBytes) break;
    from = before.back().cursor;
  }
  // From the stream's first chunk the state is known from the start.
  if (stream.settled() || at_start || depth >= kMaxDepth) return stream;

  const auto through_look = [&](Stream s, size_t newest_first_from) {
    for (size_t i = newest_first_from + 1; i-- > 0;) feed(s, before[i].chunk);
    return s;
  };
  if (stream.parser_known()) {
    // Only sequences since the parser's state became known: the line is as the output
    // before that chunk left it.
    return through_look(output_before(db, id, before[known_at].cursor, depth + 1), known_at);
  }

  const int64_t oldest = before.back().cursor;
  const std::optional<int64_t> reset = db.last_stream_chunk_holding(id, kOutput, oldest, kResets);
  // The look read as text, which it is where the output before it ended as text.
  const auto look_as_text = [&] { return through_look(Stream::resumed_in_text(Policy::Read), before.size() - 1); };
  // Nothing since the stream's start could have started a sequence.
  if (!reset) return look_as_text();

  const auto reset_chunk = db.stream_chunks_before(id, kOutput, *reset + 1, 1);
  Stream s = Stream::resumed(Policy::Read);
  feed(s, reset_chunk.front().chunk);
  if (!s.settled()) {
    s = output_before(db, id, *reset, depth + 1);
    feed(s, reset_chunk.front().chunk);
  }
  // Once the output is text again, it stays text up to the look.
  std::optional<Stream> as_text;
  const auto back_in_text = [&] {
    if (!s.in_text()) return false;
    if (!as_text) as_text = look_as_text();
    return as_text->settled();
  };
  for (int64_t after = *reset; !back_in_text();) {
    const auto rows = db.stream_chunks_between(id, kOutput, after, oldest, kForwardBatch);
    if (rows.empty()) break;
    for (const auto& row : rows) {
      feed(s, row.chunk);
      after = row.cursor;
      if (back_in_text()) break;
    }
  }
  return back_in_text() ? *as_text : through_look(std::move(s), before.size() - 1);
}

}  // namespace

std::vector<std::string> read_chunks(db::RuntimeDb& db, const std::string& session_id,
                                     const std::vector<db::TranscriptChunkRecord>& window, ChunkStart start) {
  std::vector<std::string> texts;
  texts.reserve(window.size());
  std::optional<Stream> output;  // in the state the output before the window left it
  bool output_shown = false;
  for (const auto& chunk : window) {
    std::string text;
    if (chunk.stream != kOutput) {
      Stream record(Policy::Read);
      record.feed(chunk.chunk, text);
      record.finish(text);
    } else {
      if (!output) output = output_before(db, session_id, chunk.cursor, 0);
      const bool open = output->line_open();
      output->feed(chunk.chunk, text);
      const bool own_line = start == ChunkStart::OwnLine || (start == ChunkStart::WindowLine && !output_shown);
      if (own_line && open && text.starts_with('\n')) text.erase(0, 1);
      output_shown = output_shown || !text.empty();
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace vimo::runtime::daemon
