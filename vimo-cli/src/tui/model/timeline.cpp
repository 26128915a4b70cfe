/*
 * Turns the daemon's event records into the text of the timeline. timeline_text picks the form:
 * compact JSON, one event per line, or readable blocks from format_event_line, which joins the
 * time, a label, the message, the target and a detail taken from the payload. Missing or
 * unreadable members are left out or replaced by placeholders, so one odd event does not hide the
 * others.
 */
#include "vimo/tui/model/timeline.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <utility>

#include "vimo/json.hpp"
#include "vimo/timefmt.hpp"
#include "vimo/tui/model/rows.hpp"

namespace vimo::cli::tui::model {

// An unlisted kind is returned as it came, as a view of the caller's own characters, so the result
// must not outlive the argument.
std::string_view event_label(std::string_view kind) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kLabels{{
      {"user.broadcast", "Notice"},
      {"daemon.shutdown", "Runtime stopped"},
      {"daemon.shutdown_requested", "Shutdown requested"},
      {"bootstrap.requested", "Bootstrap requested"},
      {"kanban.column_added", "Added lane"},
      {"kanban.moved", "Moved card"},
      {"advisor.relayed", "Advisor relay"},
      {"advisor.linked", "Advisor linked"},
      {"project.added", "Added project"},
      {"project.selected", "Selected project"},
      {"settings.updated", "Settings updated"},
      {"session.deleted", "Session deleted"},
      {"session.killed", "Session stopped"},
      {"session.exited", "Session exited"},
      {"session.sent", "Sent message"},
      {"session.spawned", "Spawned session"},
  }};
  for (const auto& [k, label] : kLabels)
    if (k == kind) return label;
  return kind;
}

// Shows the clock time of the zone written in the text, not of the machine:
// "2024-05-01T23:30:00+02:00" is 21:30 UTC, and adding its 7200 seconds back gives "05-01
// 23:30:00".
std::string event_time(std::string_view rfc3339) {
  const auto nanos = timefmt::parse_rfc3339_nanos(rfc3339);
  const auto offset = timefmt::rfc3339_offset_seconds(rfc3339);
  if (!nanos || !offset) return "-- --:--:--";
  int64_t secs = *nanos / 1'000'000'000;
  // Rounds down for times before 1970, where the division alone would round up.
  if (*nanos % 1'000'000'000 < 0) --secs;
  // The wall time written in the text: the instant moved by its own offset, read as UTC.
  const time_t local = time_t(secs + *offset);
  std::tm tm{};
  // Fails when the year does not fit in tm, and then gives the same placeholder as unreadable
  // text.
  if (!gmtime_r(&local, &tm)) return "-- --:--:--";
  return fmt::format("{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// The first member present decides, in the order project, title, engine, so a payload with both a
// project and a title shows only the project. Nothing is returned for a payload without these.
std::optional<std::string> detail_of(const Value& payload) {
  if (!payload.is_object() || payload.empty()) return std::nullopt;
  if (const Value* project = json::member(payload, "project"))
    return "project " + json::string_member_or(*project, "name", "unnamed") + "  " + json::string_member_or(*project, "root", "");
  if (const auto title = json::string_member(payload, "title")) {
    const auto body = json::string_member(payload, "body");
    if (body && !body->empty()) return std::string(*title) + ": " + std::string(*body);
    return std::string(*title);
  }
  if (const auto engine = json::string_member(payload, "engine"))
    return "engine " + std::string(*engine) + "  " + json::string_member_or(payload, "cwd", "");
  return std::nullopt;
}

}  // namespace

// The first line holds time and label; each further part starts its own indented line and appears
// only if the event has it.
std::string format_event_line(const Value& event) {
  std::string out = event_time(json::string_member(event, "created_at").value_or(""));
  out += "  ";
  const auto kind = json::string_member(event, "kind");
  out += kind ? std::string(event_label(*kind)) : std::string("event");
  if (const auto message = json::string_member(event, "message"); message && !message->empty())
    out += "\n  " + std::string(*message);
  if (const auto subject = json::string_member(event, "subject_id")) out += "\n  target " + short_id(*subject);
  if (const Value* payload = json::member(event, "payload"))
    if (const auto detail = detail_of(*payload)) out += "\n  " + *detail;
  return out;
}

// The separator goes before every element but the first, so the text has no trailing line end. A
// null pointer or a value that is not an array gives empty text.
std::string json_lines(const Value* array) {
  std::string out;
  if (!array || !array->is_array()) return out;
  bool first = true;
  for (const Value& v : *array) {
    if (!first) out += '\n';
    first = false;
    out += json::compact(v);
  }
  return out;
}

// An empty events array gives the notice only in the readable form; the JSON form stays empty, as
// does a reply without the array.
std::string timeline_text(bool human_events, const Value& data) {
  const Value* events = json::array_member(data, "events");
  if (!events) return "";
  if (!human_events) return json_lines(events);
  if (events->empty()) return "No timeline events yet.";
  std::string out;
  bool first = true;
  for (const Value& e : *events) {
    if (!first) out += "\n\n";
    first = false;
    out += format_event_line(e);
  }
  return out;
}

}  // namespace vimo::cli::tui::model
