// Transcript requests: tail, read and search.
#include <algorithm>
#include <utility>

#include "handlers.hpp"
#include "payload.hpp"
#include "reply_fit.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon::handlers {

namespace {

// The chunks that fit one frame (the first of them, or the last for a tail) and the cursor a
// client continues from: the largest returned, else `fallback`. A chunk that could never fit
// (stored before such chunks were refused) is passed over, so a reader still moves on.
json::Value chunks_reply(const std::string& id, std::vector<db::TranscriptChunkRecord> chunks, int64_t fallback,
                         KeepEnd keep) {
  json::Value list = json::Value::array();
  // Moved: the texts are not copied once more. Their cursors stay for the loop below.
  for (auto& chunk : chunks) list.push_back(std::move(chunk).to_json());
  const size_t dropped = fit_items(list, keep);
  const size_t from = keep == KeepEnd::First ? 0 : dropped;
  int64_t cursor = fallback;
  bool any = false;
  for (size_t i = from; i < from + list.size(); ++i) {
    cursor = any ? std::max(cursor, chunks[i].cursor) : chunks[i].cursor;
    any = true;
  }
  if (!any && keep == KeepEnd::First && !chunks.empty()) cursor = chunks.front().cursor;
  return {{"chunks", std::move(list)}, {"cursor", cursor}, {"session_id", id}};
}

}  // namespace

json::Value transcript_tail(const Request& req) {
  const std::string target = required_string(req.payload, "target");
  const auto limit = static_cast<int64_t>(capped_count(req.payload, "limit", 80, 500));
  const std::string id = resolve_session(req.state, target);
  auto chunks = req.state.with_db([&](db::RuntimeDb& db) { return db.transcript_tail(id, limit); });
  return chunks_reply(id, std::move(chunks), 0, KeepEnd::Last);
}

json::Value transcript_read(const Request& req) {
  const std::string target = required_string(req.payload, "target");
  const int64_t after = signed_integer(req.payload, "after_cursor", 0);
  const auto limit = static_cast<int64_t>(capped_count(req.payload, "limit", 100, 500));
  const std::string id = resolve_session(req.state, target);
  auto chunks = req.state.with_db([&](db::RuntimeDb& db) { return db.transcript_after(id, after, limit); });
  return chunks_reply(id, std::move(chunks), after, KeepEnd::First);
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
