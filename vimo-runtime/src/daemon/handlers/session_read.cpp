// "session.read": the screen of a live session, else its transcript.
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <iterator>
#include <utility>

#include "fault_points.hpp"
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

// Chunks taken back at a time, at most, while a read looks past chunks that show nothing.
constexpr int64_t kMostChunksBack = 256;

// The newest `limit` chunks that show text, each as the whole transcript reads it there, with
// its stream. Chunks that show nothing (the body of a control string, a lone sequence) are
// passed over, so a read shows what was printed before them.
std::vector<std::pair<std::string, std::string>> shown_chunks(RuntimeState& state, db::RuntimeDb& db,
                                                              const std::string& id, int64_t limit) {
  std::vector<std::pair<std::string, std::string>> newest_first;
  std::vector<db::TranscriptChunkRecord> window = db.transcript_tail(id, limit);
  for (int64_t asked = limit; !window.empty();) {
    std::vector<ChunkText> texts = state.readings().read(db, id, window, ChunkStart::OwnLine);
    for (size_t i = window.size(); i-- > 0 && int64_t(newest_first.size()) < limit;)
      if (!texts[i].text.empty()) newest_first.emplace_back(window[i].stream, std::move(texts[i].text));
    if (int64_t(newest_first.size()) >= limit || int64_t(window.size()) < asked) break;
    asked = std::min(asked * 4, kMostChunksBack);
    window = db.transcript_before(id, window.front().cursor, asked);
  }
  return {std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend())};
}

// The newest chunks' lines, as many as one frame carries: one line per chunk, with one line
// end, each chunk read as the whole transcript reads it there. Raw lines keep the chunks as
// stored, every chunk of the window.
std::string transcript_lines(RuntimeState& state, const std::string& id, int64_t limit, bool raw) {
  if (fault_points::before_transcript_lines) fault_points::before_transcript_lines();
  std::vector<std::pair<std::string, std::string>> chunks;
  state.with_db([&](db::RuntimeDb& db) {
    db.in_read_transaction([&](db::RuntimeDb& in) {
      if (raw) {
        for (auto& c : in.transcript_tail(id, limit)) chunks.emplace_back(std::move(c.stream), std::move(c.chunk));
      } else {
        chunks = shown_chunks(state, in, id, limit);
      }
      return 0;
    });
  });
  json::Value lines = json::Value::array();
  for (auto& [stream, text] : chunks) {
    std::string line = "[" + stream + "] " + text;
    if (!raw && line.ends_with('\n')) line.pop_back();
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

// Built on a worker, on its own store connection: the chunks between the nearest known point
// of the transcript and the window are read there, however many, while the loop goes on.
asio::awaitable<std::string> transcript_lines_on_worker(RuntimeState& state, std::string id, int64_t limit,
                                                        bool raw) {
  auto build = [&state, id = std::move(id), limit, raw]() -> asio::awaitable<std::string> {
    co_return transcript_lines(state, id, limit, raw);
  };
  co_return co_await asio::co_spawn(state.workers().pool(), std::move(build), asio::use_awaitable);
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
    text = co_await transcript_lines_on_worker(req.state, id, limit, raw);
  }
  co_return json::Value{{"session_id", id}, {"source", screen ? "pty" : "transcript"}, {"text", std::move(text)}};
}

}  // namespace vimo::runtime::daemon::handlers
