// "session.read": the screen of a live session, else its transcript.
#include <map>

#include "handlers.hpp"
#include "live_session.hpp"
#include "payload.hpp"
#include "reply_fit.hpp"
#include "screen_text.hpp"
#include "vimo/core/escape_stream.hpp"
#include "vimo/json.hpp"
#include "workers.hpp"

namespace vimo::runtime::daemon::handlers {

namespace {

// The screen of a live session; nullopt when it is not live. The map is locked only to find
// the session: its handle keeps its screen while the text is built, whatever else leaves.
asio::awaitable<std::optional<std::string>> read_live_screen(RuntimeState& state, const std::string& id) {
  std::shared_ptr<const core::session::Session> session = find_live_session(state, id);
  if (!session) co_return std::nullopt;
  co_return co_await state.screens().text(state.workers().pool(), id, std::move(session));
}

// How much of a stream's earlier output a window's read looks through, at most, for the state
// that stream is in where the window starts; the first look takes a few chunks, each next one
// more.
constexpr size_t kLookbackBytes = 256 * 1024;
constexpr int64_t kLookbackFirstChunks = 2;

using Streams = std::map<std::string, core::escapes::Stream, std::less<>>;

// A read stream for each stream of the window, in the state its chunks before the window
// leave it: fed from far enough back that its state no longer depends on what came before
// (or from the stream's first chunk), so a sequence cut at the window's start goes whole and
// a line reads as it does in the whole transcript.
Streams streams_at_window(db::RuntimeDb& db, const std::string& id, const std::vector<db::TranscriptChunkRecord>& window) {
  std::map<std::string_view, int64_t> first_cursor;
  for (const auto& chunk : window) first_cursor.try_emplace(chunk.stream, chunk.cursor);
  Streams streams;
  for (const auto& [name, cursor] : first_cursor) {
    std::vector<std::string> before;  // newest first
    size_t bytes = 0;
    int64_t from = cursor;
    core::escapes::Stream stream = core::escapes::Stream::resumed(core::escapes::Policy::Read);
    for (int64_t batch = kLookbackFirstChunks; bytes < kLookbackBytes; batch *= 4) {
      auto rows = db.stream_chunks_before(id, name, from, batch);
      for (auto& row : rows) {
        bytes += row.chunk.size();
        before.push_back(std::move(row.chunk));
      }
      stream = core::escapes::Stream::resumed(core::escapes::Policy::Read);
      std::string discarded;
      for (auto it = before.rbegin(); it != before.rend(); ++it) {
        stream.feed(*it, discarded);
        discarded.clear();
      }
      if (stream.settled() || int64_t(rows.size()) < batch) break;
      from = rows.back().cursor;
    }
    streams.emplace(std::string(name), std::move(stream));
  }
  return streams;
}

// The newest chunks' lines, as many as one frame carries: one line per chunk, with one line
// end. A chunk holds the program's raw output: it is read as text, each stream's chunks in
// turn, so that a sequence cut between two chunks goes whole. Raw lines keep the chunks as
// stored.
std::string transcript_lines(RuntimeState& state, const std::string& id, int64_t limit, bool raw) {
  std::vector<db::TranscriptChunkRecord> chunks;
  Streams streams;
  state.with_db([&](db::RuntimeDb& db) {
    db.in_read_transaction([&](db::RuntimeDb& in) {
      chunks = in.transcript_tail(id, limit);
      if (!raw) streams = streams_at_window(in, id, chunks);
      return 0;
    });
  });
  json::Value lines = json::Value::array();
  for (const auto& chunk : chunks) {
    std::string line = "[" + chunk.stream + "] ";
    if (raw) {
      line += chunk.chunk;
    } else {
      streams.find(chunk.stream)->second.feed(chunk.chunk, line);
      if (line.ends_with('\n')) line.pop_back();
    }
    lines.push_back(std::move(line));
  }
  fit_items(lines, KeepEnd::Last);
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i].get_ref<const std::string&>();
  }
  return text;
}

}  // namespace

asio::awaitable<json::Value> session_read(Request req) {
  const std::string target = required_string(req.payload, "target");
  const auto limit = static_cast<int64_t>(capped_count(req.payload, "limit", 20, 200));
  const bool raw = flag(req.payload, "raw", false);
  const std::string id = resolve_session(req.state, target);

  const std::optional<std::string> screen = co_await read_live_screen(req.state, id);
  std::string text = screen.value_or("");
  if (!is_blank(text)) {
    // The screen read is recorded as a "screen" chunk, unless the last one recorded is the
    // same or one was taken a moment ago: reads of a screen, changed or not, would fill the
    // transcript with copies.
    ScreenReads& screens = req.state.screens();
    if (screens.takes_copy(id, text, std::chrono::steady_clock::now())) {
      try {
        co_await req.state.write([&](db::RuntimeDb& db) {
          if (db.last_screen_chunk(id) != text) db.append_transcript(id, "screen", text);
        });
        screens.stored(id, text);
      } catch (const std::exception&) {
        // The reader still gets the screen.
      }
    }
  } else {
    text = transcript_lines(req.state, id, limit, raw);
  }
  co_return json::Value{{"session_id", id}, {"source", screen ? "pty" : "transcript"}, {"text", std::move(text)}};
}

}  // namespace vimo::runtime::daemon::handlers
