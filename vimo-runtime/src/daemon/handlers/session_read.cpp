// "session.read": the screen of a live session, else its transcript.
#include "handlers.hpp"
#include "live_session.hpp"
#include "payload.hpp"
#include "reply_fit.hpp"
#include "screen_text.hpp"
#include "transcript_text.hpp"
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

// The newest chunks' lines, as many as one frame carries: one line per chunk, with one line
// end, each chunk read as the whole transcript reads it there. Raw lines keep the chunks as
// stored.
std::string transcript_lines(RuntimeState& state, const std::string& id, int64_t limit, bool raw) {
  std::vector<db::TranscriptChunkRecord> chunks;
  std::vector<std::string> texts;
  state.with_db([&](db::RuntimeDb& db) {
    db.in_read_transaction([&](db::RuntimeDb& in) {
      chunks = in.transcript_tail(id, limit);
      if (!raw) texts = read_chunks(in, id, chunks, ChunkStart::OwnLine);
      return 0;
    });
  });
  json::Value lines = json::Value::array();
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::string line = "[" + chunks[i].stream + "] ";
    if (raw) {
      line += chunks[i].chunk;
    } else {
      line += texts[i];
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
