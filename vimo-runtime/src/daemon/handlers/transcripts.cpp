// Transcript requests: tail, read and search.
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "handlers.hpp"
#include "payload.hpp"
#include "reply_fit.hpp"
#include "transcript_text.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon::handlers {

namespace {

// The chunks that fit one frame (the first of them, or the last for a tail) and the cursor a
// client continues from: the largest returned, else `fallback`. A chunk that could never fit
// (stored before such chunks were refused) is passed over, so a reader still moves on.
// With `texts`, each chunk carries its text as read (`text`) instead of its bytes; a tail's
// first text starts on a line of its own, wherever the frame cut the tail.
json::Value chunks_reply(const std::string& id, std::vector<db::TranscriptChunkRecord> chunks, int64_t fallback,
                         KeepEnd keep, std::optional<std::vector<ChunkText>> texts = std::nullopt) {
  json::Value list = json::Value::array();
  // Moved: the texts are not copied once more. Their cursors stay for the loop below.
  for (size_t i = 0; i < chunks.size(); ++i) {
    json::Value item = std::move(chunks[i]).to_json();
    if (texts) {
      item.erase("chunk");
      item["text"] = std::move((*texts)[i].text);
    }
    list.push_back(std::move(item));
  }
  const size_t dropped = fit_items(list, keep);
  const size_t from = keep == KeepEnd::First ? 0 : dropped;
  if (texts && keep == KeepEnd::Last) {
    for (size_t i = 0; i < list.size(); ++i) (*texts)[from + i].text = std::move(list[i]["text"].get_ref<std::string&>());
    start_own_line(*texts, from);
    for (size_t i = 0; i < list.size(); ++i) list[i]["text"] = std::move((*texts)[from + i].text);
  }
  int64_t cursor = fallback;
  bool any = false;
  for (size_t i = from; i < from + list.size(); ++i) {
    cursor = any ? std::max(cursor, chunks[i].cursor) : chunks[i].cursor;
    any = true;
  }
  if (!any && keep == KeepEnd::First && !chunks.empty()) cursor = chunks.front().cursor;
  return {{"chunks", std::move(list)}, {"cursor", cursor}, {"session_id", id}};
}

// The chunks `read` gives and, when the payload asks for `text`, their texts as the whole
// transcript shows them: a follower that prints them one after another shows what the whole
// transcript shows from its first window on.
json::Value chunks_with_texts(const Request& req, const std::string& id, int64_t fallback, KeepEnd keep,
                              const std::function<std::vector<db::TranscriptChunkRecord>(db::RuntimeDb&)>& read) {
  if (!flag(req.payload, "text", false))
    return chunks_reply(id, req.state.with_db([&](db::RuntimeDb& db) { return read(db); }), fallback, keep);
  std::vector<db::TranscriptChunkRecord> chunks;
  std::vector<ChunkText> texts;
  req.state.with_db([&](db::RuntimeDb& db) {
    db.in_read_transaction([&](db::RuntimeDb& in) {
      chunks = read(in);
      texts = req.state.readings().read(in, id, chunks, ChunkStart::Continued);
      return 0;
    });
  });
  return chunks_reply(id, std::move(chunks), fallback, keep, std::move(texts));
}

}  // namespace

json::Value transcript_tail(const Request& req) {
  const std::string target = required_string(req.payload, "target");
  const auto limit = static_cast<int64_t>(capped_count(req.payload, "limit", 80, 500));
  const std::string id = resolve_session(req.state, target);
  return chunks_with_texts(req, id, 0, KeepEnd::Last,
                           [&](db::RuntimeDb& db) { return db.transcript_tail(id, limit); });
}

json::Value transcript_read(const Request& req) {
  const std::string target = required_string(req.payload, "target");
  const int64_t after = signed_integer(req.payload, "after_cursor", 0);
  const auto limit = static_cast<int64_t>(capped_count(req.payload, "limit", 100, 500));
  const std::string id = resolve_session(req.state, target);
  return chunks_with_texts(req, id, after, KeepEnd::First,
                           [&](db::RuntimeDb& db) { return db.transcript_after(id, after, limit); });
}

json::Value transcript_search(const Request& req) {
  const std::string query = required_string(req.payload, "query");
  const auto limit = static_cast<int64_t>(capped_count(req.payload, "limit", 20, 200));
  // Window by window, each through the gate of long reads on its own, so that two clients
  // searching a large store never keep the log from starting afresh while output waits.
  json::Value list = json::Value::array();
  int64_t before = req.state.with_db([](db::RuntimeDb& db) { return db.search_start(); });
  while (before > 0 && int64_t(list.size()) < limit) {
    auto window = req.state.with_db([&](db::RuntimeDb& db) {
      return db.search_transcripts_window(query, limit - int64_t(list.size()), before);
    });
    for (const auto& match : window.matches) list.push_back(match.to_json());
    before = window.next_before;
  }
  fit_items(list, KeepEnd::First);
  return {{"matches", std::move(list)}};
}

}  // namespace vimo::runtime::daemon::handlers
