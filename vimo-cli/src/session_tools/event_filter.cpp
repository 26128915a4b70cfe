/*
 * Picks events out of a reply by a text filter and finds the highest id among those given. Members
 * are read through tolerant lookups, so an event lacking one is tested as if its text were empty
 * and is not an error.
 */
#include "session_tools/event_filter.hpp"

#include <algorithm>

#include "vimo/text.hpp"

namespace vimo::cli::session_tools {

std::optional<int64_t> event_id(const json::Value& event) { return json::int64_member(event, "id"); }

std::string_view event_text(const json::Value& event, std::string_view key) {
  return json::string_member(event, key).value_or("");
}

bool event_matches_filter(const json::Value& event, std::string_view filter) {
  constexpr std::string_view kKind = "kind:";
  constexpr std::string_view kSession = "session:";
  // A bare "kind:" has an empty prefix and so matches every event, even one without a kind.
  if (filter.starts_with(kKind)) return event_text(event, "kind").starts_with(filter.substr(kKind.size()));
  if (filter.starts_with(kSession)) {
    return event_text(event, "subject_id").starts_with(filter.substr(kSession.size()));
  }
  for (const char* key : {"kind", "subject_id", "message"}) {
    if (event_text(event, key).find(filter) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<json::Value> filter_events(const json::Value* source, std::string_view filter) {
  std::vector<json::Value> kept;
  if (source == nullptr || !source->is_array()) return kept;
  // Trimming serves this blank test only; " err" is still searched for with its space.
  const bool keep_all = filter == "*" || text::trim(filter).empty();
  for (const json::Value& event : *source) {
    if (keep_all || event_matches_filter(event, filter)) kept.push_back(event);
  }
  return kept;
}

int64_t largest_event_id(const std::vector<json::Value>& events) {
  // Starts unset, not at 0, so negative ids compare rightly: -5 and -3 give -3.
  std::optional<int64_t> largest;
  for (const json::Value& event : events) {
    if (const auto id = event_id(event)) largest = std::max(largest.value_or(*id), *id);
  }
  return largest.value_or(0);
}

}  // namespace vimo::cli::session_tools
