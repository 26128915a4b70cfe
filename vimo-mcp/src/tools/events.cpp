// vimo_notify and vimo_events_query: the daemon's event log under a runtime profile, else the
// desktop application's event log file.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tools/local_files.hpp"
#include "tools/tools.hpp"
#include "vimo/error.hpp"
#include "vimo/text.hpp"
#include "vimo/timefmt.hpp"
#include "vimo/uuid.hpp"

namespace vimo::mcp::tools {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 500;

std::string severity_of(const json::Value& arguments) {
  const auto given = string_argument(arguments, "severity");
  if (given && (*given == "info" || *given == "success" || *given == "warning" || *given == "error")) return *given;
  return "info";
}

// An integer within 64 signed bits, clamped to 1..500; anything else gives 100.
int64_t limit_of(const json::Value& arguments) {
  const json::Value* v = argument(arguments, "limit");
  if (!v) return kDefaultLimit;
  int64_t n;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return kDefaultLimit;
    n = int64_t(u);
  } else if (v->is_number_integer()) {
    n = v->get<int64_t>();
  } else {
    return kDefaultLimit;
  }
  return n < 1 ? 1 : n > kMaxLimit ? kMaxLimit : n;
}

// Pads to `width` characters; a longer text stays whole.
std::string padded(const std::string& s, size_t width) {
  const size_t chars = text::char_count(s);
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

// A member of a record, only when it is a string.
std::optional<std::string> string_member(const json::Value& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string string_member_or(const json::Value& record, std::string_view key, std::string fallback) {
  return string_member(record, key).value_or(std::move(fallback));
}

std::optional<int64_t> millis_of(const std::string& rfc3339) {
  const auto nanos = timefmt::parse_rfc3339_nanos(rfc3339);
  if (!nanos) return std::nullopt;
  // Whole milliseconds, rounded towards the past as for an instant before 1970.
  return *nanos / 1'000'000 - (*nanos % 1'000'000 < 0 ? 1 : 0);
}

std::string notify_file(const std::string& title, const std::string& body, const std::string& severity) {
  const std::string id = uuid::new_v4();
  const json::Value line = {
      {"actions", json::Value::array()},
      {"body", body},
      {"id", id},
      {"read", false},
      {"severity", severity},
      {"source", {{"kind", "user"}}},
      {"title", title},
      {"ts", now_utc_seconds()},
      {"type", "user.broadcast"},
  };
  const fs::path path = events_log_path();
  create_dir_all(path.parent_path());
  append_to_file(path, json::compact(line) + "\n", true);
  return "published: " + id;
}

std::string query_runtime(const json::Value& arguments, const json::Value& data) {
  // A `type` that is not a string turns the filter off; `kind` is looked at only without `type`.
  std::optional<std::string> filter;
  if (const json::Value* type = argument(arguments, "type")) {
    if (type->is_string()) filter = type->get<std::string>();
  } else {
    filter = string_argument(arguments, "kind");
  }
  std::string out;
  const json::Value* events = argument(data, "events");
  if (events && events->is_array()) {
    for (const auto& event : *events) {
      const auto kind = string_member(event, "kind");
      if (filter && !(kind && kind->starts_with(*filter))) continue;
      if (!out.empty()) out += '\n';
      out += string_member_or(event, "created_at", "-") + "  " + padded(kind.value_or("-"), 28) + " " +
             padded(string_member_or(event, "subject_id", "-"), 12) + " " + string_member_or(event, "message", "");
    }
  }
  return out.empty() ? "(no matching runtime events)" : out;
}

std::string query_file(const json::Value& arguments) {
  const fs::path path = events_log_path();
  if (!has_metadata(path)) return "(no events yet \u2014 vimo has not published anything to this log)";
  std::optional<int64_t> since;
  if (const auto text = string_argument(arguments, "since")) since = millis_of(*text);
  const auto type = string_argument(arguments, "type");
  const auto severity = string_argument(arguments, "severity");
  const auto limit = size_t(limit_of(arguments));

  const std::string content = read_utf8_file(path);
  std::vector<json::Value> found;
  for (size_t end = content.size(); found.size() < limit;) {
    const size_t lf = end == 0 ? std::string::npos : content.rfind('\n', end - 1);
    const size_t start = lf == std::string::npos ? 0 : lf + 1;
    const std::string_view piece = std::string_view(content).substr(start, end - start);
    if (!text::trim(piece).empty()) {
      try {
        json::Value event = json::parse(piece);
        const bool type_ok = !type || string_member(event, "type") == *type;
        const bool severity_ok = !severity || string_member(event, "severity") == *severity;
        bool since_ok = true;
        if (const auto ts = string_member(event, "ts"); since && ts)
          if (const auto at = millis_of(*ts)) since_ok = *at >= *since;
        if (type_ok && severity_ok && since_ok) found.push_back(std::move(event));
      } catch (const json::ParseError&) {
        // A line that is not JSON, or one still being written, is skipped.
      }
    }
    if (lf == std::string::npos) break;
    end = lf;
  }
  if (found.empty()) return "(no matching events)";
  std::string out;
  for (const auto& event : found) {
    if (!out.empty()) out += '\n';
    out += string_member_or(event, "ts", "-") + "  [" + padded(string_member_or(event, "severity", "info"), 7) + "] " +
           padded(string_member_or(event, "type", "-"), 28) + " " + string_member_or(event, "title", "");
  }
  return out;
}

}  // namespace

fs::path events_log_path() { return storage_root() / "events" / "current.ndjson"; }

std::string vimo_notify(const json::Value& arguments) {
  const auto title = string_argument(arguments, "title");
  if (!title) throw Error("vimo_notify: missing `title`");
  const std::string body = string_argument(arguments, "body").value_or("");
  const std::string severity = severity_of(arguments);
  const auto data = runtime_a2a_call("events.notify", {{"title", *title}, {"body", body}, {"severity", severity}});
  if (!data) return notify_file(*title, body, severity);
  int64_t id = 0;
  if (data->is_object()) {
    const auto it = data->find("id");
    if (it != data->end() && it->is_number_integer() &&
        (!it->is_number_unsigned() || it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())))
      id = it->get<int64_t>();
  }
  return "published runtime event: " + std::to_string(id);
}

std::string vimo_events_query(const json::Value& arguments) {
  const auto data = runtime_a2a_call("events.list", {{"limit", limit_of(arguments)}});
  return data ? query_runtime(arguments, *data) : query_file(arguments);
}

}  // namespace vimo::mcp::tools
