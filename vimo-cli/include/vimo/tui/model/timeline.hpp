#pragma once
// The Events page's text from an "events.list" reply.
#include <optional>
#include <string>
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::cli::tui::model {

using json::Value;

// The display label of an event kind; unknown kinds are shown as they are.
std::string_view event_label(std::string_view kind);

// "MM-DD hh:mm:ss" of an RFC 3339 date-time in the offset written in it, or "-- --:--:--".
std::string event_time(std::string_view rfc3339);

// Up to four lines for one event (time and label, message, target, detail), no final newline.
std::string format_event_line(const Value& event);

// Each element of the array as compact JSON (keys sorted), one per line, no final newline;
// the empty text when there is no array.
std::string json_lines(const Value* array);

// The timeline: `data` is the reply's data, null when the request failed or had none.
// Human view: event blocks separated by blank lines, or "No timeline events yet."; JSON view:
// json_lines of the events.
std::string timeline_text(bool human_events, const Value& data);

}  // namespace vimo::cli::tui::model
