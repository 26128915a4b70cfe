#include "vimo/tui/model/timeline.hpp"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <utility>

#include "vimo/timefmt.hpp"
#include "vimo/tui/model/json_read.hpp"
#include "vimo/tui/model/rows.hpp"

namespace vimo::cli::tui {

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

std::string event_time(std::string_view rfc3339) {
  const auto nanos = timefmt::parse_rfc3339_nanos(rfc3339);
  const auto offset = timefmt::rfc3339_offset_seconds(rfc3339);
  if (!nanos || !offset) return "-- --:--:--";
  int64_t secs = *nanos / 1'000'000'000;
  if (*nanos % 1'000'000'000 < 0) --secs;
  // The wall time written in the text: the instant moved by its own offset, read as UTC.
  const time_t local = time_t(secs + *offset);
  std::tm tm{};
  if (!gmtime_r(&local, &tm)) return "-- --:--:--";
  return fmt::format("{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

std::optional<std::string> detail_of(const Value& payload) {
  if (!payload.is_object() || payload.empty()) return std::nullopt;
  if (const Value* project = member(payload, "project"))
    return "project " + string_or(*project, "name", "unnamed") + "  " + string_or(*project, "root", "");
  if (const auto title = string_at(payload, "title")) {
    const auto body = string_at(payload, "body");
    if (body && !body->empty()) return std::string(*title) + ": " + std::string(*body);
    return std::string(*title);
  }
  if (const auto engine = string_at(payload, "engine"))
    return "engine " + std::string(*engine) + "  " + string_or(payload, "cwd", "");
  return std::nullopt;
}

}  // namespace

std::string format_event_line(const Value& event) {
  std::string out = event_time(string_at(event, "created_at").value_or(""));
  out += "  ";
  const auto kind = string_at(event, "kind");
  out += kind ? std::string(event_label(*kind)) : std::string("event");
  if (const auto message = string_at(event, "message"); message && !message->empty())
    out += "\n  " + std::string(*message);
  if (const auto subject = string_at(event, "subject_id")) out += "\n  target " + short_id(*subject);
  if (const Value* payload = member(event, "payload"))
    if (const auto detail = detail_of(*payload)) out += "\n  " + *detail;
  return out;
}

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

std::string timeline_text(bool human_events, const Value& data) {
  const Value* events = array_at(data, "events");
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

}  // namespace vimo::cli::tui
