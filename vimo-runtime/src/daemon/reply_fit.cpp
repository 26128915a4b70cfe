/*
 * Measures JSON values against the byte budget of a reply. Both the list cutter and the
 * single-item checks try a cheap upper bound first and compute exact sizes only when that bound
 * exceeds the budget. The event and chunk checks build the record a reply would carry and measure
 * its JSON; they store nothing and throw when it is too large.
 */
#include "reply_fit.hpp"

#include <fmt/format.h>

#include <limits>

#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/db/records.hpp"

namespace vimo::runtime::daemon {

namespace {

// At least the compact text's length: every character of a string can take six bytes.
size_t upper_bound(const json::Value& value) {
  // A string "ab" counts 2 * 6 + 2 = 14, the 2 being its quotes. An object member adds 4 for the
  // key's quotes, the colon and a comma.
  switch (value.type()) {
    case json::Value::value_t::string: return value.get_ref<const std::string&>().size() * 6 + 2;
    case json::Value::value_t::array: {
      size_t n = 2;
      for (const auto& item : value) n += upper_bound(item) + 1;
      return n;
    }
    case json::Value::value_t::object: {
      size_t n = 2;
      for (const auto& [key, item] : value.items()) n += key.size() * 6 + 4 + upper_bound(item);
      return n;
    }
    default: return 32;
  }
}

}  // namespace

size_t json_size(const json::Value& value) { return json::compact_size(value); }

size_t fit_items(json::Value& items, KeepEnd end, size_t budget) {
  if (upper_bound(items) <= budget) return 0;
  const size_t count = items.size();
  // Starts at 2 for the brackets, and each item adds 1 for a comma. With a budget of 20, three
  // items of 5 bytes use 2 + 3 * 6 = 20 and a fourth is dropped.
  size_t used = 2, kept = 0;
  for (; kept < count; ++kept) {
    const auto& item = end == KeepEnd::First ? items[kept] : items[count - 1 - kept];
    const size_t size = json_size(item) + 1;
    // Stops at the first item that does not fit, even if a later one would, so the kept run has no
    // gaps. If the very first is too large, the list ends up empty.
    if (used + size > budget) break;
    used += size;
  }
  // The bound was too high but the exact sizes fit: nothing has been moved yet, so `items` is
  // intact.
  if (kept == count) return 0;
  json::Value cut = json::Value::array();
  // For KeepEnd::Last with 10 items and 3 kept, copying starts at 7 and runs forward, which
  // preserves the order.
  const size_t from = end == KeepEnd::First ? 0 : count - kept;
  for (size_t i = from; i < from + kept; ++i) cut.push_back(std::move(items[i]));
  items = std::move(cut);
  return count - kept;
}

void check_fits_reply(const json::Value& item, std::string_view what) {
  if (upper_bound(item) <= kReplyItemBudget) return;
  // Reached only when the bound fails, so small items are never measured exactly.
  const size_t size = json_size(item);
  if (size > kReplyItemBudget)
    throw Error(fmt::format("{} too large: {} bytes, a reply holds at most {}", what, size, kReplyItemBudget));
}

namespace {

// Nine fraction digits and a numeric offset, 35 characters in all; only its length matters here.
constexpr std::string_view kLongestTime = "2026-01-01T00:00:00.000000000+00:00";

}  // namespace

void check_event_fits_reply(std::string_view kind, const std::optional<std::string>& subject_id,
                            std::string_view message, const json::Value& payload) {
  db::EventRecord event;
  event.id = std::numeric_limits<int64_t>::max();
  event.kind = kind;
  event.subject_id = subject_id;
  event.message = message;
  event.payload = payload;
  event.created_at = kLongestTime;
  check_fits_reply(event.to_json(), "event");
}

void check_chunk_fits_reply(std::string_view stream, std::string_view chunk) {
  db::TranscriptChunkRecord record;
  record.cursor = std::numeric_limits<int64_t>::max();
  record.stream = stream;
  record.chunk = chunk;
  record.created_at = kLongestTime;
  check_fits_reply(record.to_json(), "transcript chunk");
}

}  // namespace vimo::runtime::daemon
