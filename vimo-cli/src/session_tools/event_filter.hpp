#pragma once
// Which events `vimo-events` prints, and the two members it reads of each.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vimo/json.hpp"

namespace vimo::cli::session_tools {

// The event's `id` when it is a JSON integer within the signed 64-bit range.
std::optional<int64_t> event_id(const json::Value& event);
// A string member as text; absent, null or any other type reads as the empty text.
std::string_view event_text(const json::Value& event, std::string_view key);

// "kind:<prefix>" tests the kind, "session:<prefix>" the subject id; any other filter is a
// substring of the kind, the subject id or the message. Byte-exact, untrimmed. The caller
// handles "*" and blank filters, which keep everything.
bool event_matches_filter(const json::Value& event, std::string_view filter);

// Copies of the matching events, in order; no source gives nothing.
std::vector<json::Value> filter_events(const json::Value* source, std::string_view filter);

// The largest id among the events, 0 when none has one.
int64_t largest_event_id(const std::vector<json::Value>& events);

}  // namespace vimo::cli::session_tools
