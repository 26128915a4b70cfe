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

// The newest chunks' lines, as many as one frame carries. A chunk holds the program's raw
// output: it is read as text, each stream's chunks in turn, so that a sequence cut between
// two chunks goes whole.
std::string transcript_lines(RuntimeState& state, const std::string& id, int64_t limit) {
  const auto chunks = state.with_db([&](db::RuntimeDb& db) { return db.transcript_tail(id, limit); });
  std::map<std::string, core::escapes::Stream, std::less<>> streams;
  json::Value lines = json::Value::array();
  for (const auto& chunk : chunks) {
    auto it = streams.try_emplace(chunk.stream, core::escapes::Policy::Read).first;
    std::string line = "[" + chunk.stream + "] ";
    it->second.feed(chunk.chunk, line);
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
  const std::string id = resolve_session(req.state, target);

  const std::optional<std::string> screen = co_await read_live_screen(req.state, id);
  std::string text = screen.value_or("");
  if (!is_blank(text)) {
    // The screen read is recorded as a "screen" chunk, unless the last one recorded is the
    // same: reads of a screen that did not change would fill the transcript with copies.
    ScreenReads& screens = req.state.screens();
    if (!screens.is_last_stored(id, text)) {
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
    text = transcript_lines(req.state, id, limit);
  }
  co_return json::Value{{"session_id", id}, {"source", screen ? "pty" : "transcript"}, {"text", std::move(text)}};
}

}  // namespace vimo::runtime::daemon::handlers
