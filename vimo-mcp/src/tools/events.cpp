// vimo_notify and vimo_events_query: the daemon's event log under a runtime profile, else the
// desktop application's event log file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/backward_lines.hpp"
#include "tools/local_files.hpp"
#include "tools/tools.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/text.hpp"
#include "vimo/timefmt.hpp"
#include "vimo/uuid.hpp"

namespace vimo::mcp::tools {

namespace fs = std::filesystem;

namespace {

// Stands in when limit is absent, so it has to lie within 1 to kMaxLimit itself: query_arguments
// puts it through the same range check.
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 500;

// An absent severity becomes "info", so an event always carries one. The choices here match the
// enum in vimo_notify_row; a new severity belongs in both.
std::string severity_of(const json::Value& arguments) {
  return optional_choice(arguments, "severity", "vimo_notify", {"info", "success", "warning", "error"}).value_or("info");
}

// None when the text does not parse. Division truncates towards zero, so a negative remainder
// takes one more off: -1'500'000 ns divides to -1 with remainder -500'000 and gives -2, while
// 1'500'000 ns gives 1. Both `since` and an event's `ts` go through here, so they are compared at
// the same precision.
std::optional<int64_t> millis_of(std::string_view rfc3339) {
  const auto nanos = timefmt::parse_rfc3339_nanos(rfc3339);
  if (!nanos) return std::nullopt;
  // Whole milliseconds, rounded towards the past as for an instant before 1970.
  return *nanos / 1'000'000 - (*nanos % 1'000'000 < 0 ? 1 : 0);
}

// Every argument of vimo_events_query, read before either back end is asked.
struct QueryArguments {
  size_t limit;
  // `since` stays text here, but query_arguments has already proved that it parses.
  std::optional<std::string> since, type, kind, severity;
};

// Checks limit first, then since, and throws at the first argument that fails; that order decides
// which error the caller sees.
QueryArguments query_arguments(const json::Value& arguments) {
  constexpr std::string_view tool = "vimo_events_query";
  QueryArguments a;
  const json::Value* limit = optional_integer(arguments, "limit", tool);
  // An integer that does not fit int64_t becomes 0, which the range check below then refuses.
  const int64_t n = limit ? json::as_int64(*limit).value_or(0) : kDefaultLimit;
  // Reading *limit is sound here: without the argument n is 100, the check passes and the null
  // pointer is not touched.
  if (n < 1 || n > kMaxLimit) throw refused(tool, "limit", "from 1 to " + std::to_string(kMaxLimit), *limit);
  a.limit = size_t(n);
  a.since = optional_string(arguments, "since", tool);
  // Refused here because a later failure would be silent: millis_of would give none, and
  // events_query_file would then run with no time filter at all.
  if (a.since && !millis_of(*a.since)) throw refused(tool, "since", "an RFC 3339 time", *a.since);
  a.type = optional_string(arguments, "type", tool);
  a.kind = optional_string(arguments, "kind", tool);
  a.severity = optional_string(arguments, "severity", tool);
  return a;
}

// Pads to `width` characters; a longer text stays whole.
std::string padded(const std::string& s, size_t width) {
  // Counted in characters, not bytes, so text with multi-byte characters still lines up. The
  // comparison below also keeps width - chars from wrapping round, as both are unsigned.
  const size_t chars = text::char_count(s);
  return chars >= width ? s : s + std::string(width - chars, ' ');
}

// Writes the event as one line of JSON at the end of the log, the form newest_events reads back.
// Returns the new id in the answer, so the caller can find the event again.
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
  // The directory comes first, since creating a file does not create its parents. The event and
  // its line feed go out in one append, so the log is not left between the two by a second call.
  const fs::path path = events_log_path();
  create_dir_all(path.parent_path());
  io::append_to_file(path, json::compact(line) + "\n", {.create = true});
  return "published: " + id;
}

// Formats the daemon's events in the order it returned them, one per line. A reply without an
// "events" array reads like an empty one.
std::string query_runtime(const QueryArguments& arguments, const json::Value& data) {
  // `kind` is looked at only without `type`.
  const std::optional<std::string>& filter = arguments.type ? arguments.type : arguments.kind;
  std::string out;
  if (const json::Value* events = json::array_member(data, "events")) {
    for (const auto& event : *events) {
      const auto kind = json::string_member(event, "kind");
      // A prefix match, unlike the exact one in file mode: "user" lets "user.broadcast" through.
      // With a filter set, an event that has no kind is dropped.
      if (filter && !(kind && kind->starts_with(*filter))) continue;
      if (!out.empty()) out += '\n';
      // Missing fields show as "-" to keep the columns in place. A kind longer than 28 characters
      // is not cut; it pushes the rest of its line to the right.
      out += json::string_member_or(event, "created_at", "-") + "  " + padded(std::string(kind.value_or("-")), 28) +
             " " + padded(json::string_member_or(event, "subject_id", "-"), 12) + " " +
             json::string_member_or(event, "message", "");
    }
  }
  return out.empty() ? "(no matching runtime events)" : out;
}

// The filters of file mode, all of which an event has to pass. `since` is in milliseconds since
// 1970, converted once rather than for each line of the log.
struct FileFilters {
  std::optional<int64_t> since;
  std::optional<std::string> type;
  std::optional<std::string> severity;
  size_t limit;
};

bool passes(const json::Value& event, const FileFilters& filters) {
  // Compares an optional with a string: an event without the field is unequal and so fails the
  // filter. The severity test below works the same way.
  if (filters.type && json::string_member(event, "type") != *filters.type) return false;
  if (filters.severity && json::string_member(event, "severity") != *filters.severity) return false;
  // Only a readable time can exclude an event: one whose `ts` is absent or does not parse passes
  // any `since`. The bound is inclusive, so an event at exactly that millisecond is kept.
  if (const auto ts = json::string_member(event, "ts"); filters.since && ts)
    if (const auto at = millis_of(*ts)) return *at >= *filters.since;
  return true;
}

// The newest matching events, newest first: the log is read from its end only as far as the
// answer needs. A line longer than any file that is read whole is skipped, like one that is
// not JSON.
std::vector<json::Value> newest_events(int fd, size_t block, const FileFilters& filters) {
  // The size comes from the open descriptor rather than the path, so it belongs to the file being
  // read even if the path is replaced meanwhile.
  struct stat st;
  if (::fstat(fd, &st) != 0) throw Error::os(errno);
  BackwardLines lines(fd, uint64_t(st.st_size), block);
  std::vector<json::Value> found;
  // Counts matches, not lines read: with a limit of 2 and a rare type the loop may go back to the
  // start of the log, where next() gives none and ends it.
  while (found.size() < filters.limit) {
    const auto piece = lines.next();
    if (!piece) break;
    // A line that is blank, not JSON, not UTF-8 or still being written is skipped.
    if (!text::is_valid_utf8(*piece) || text::trim(*piece).empty()) continue;
    try {
      json::Value event = json::parse(*piece);
      if (passes(event, filters)) found.push_back(std::move(event));
    } catch (const json::ParseError&) {
    }
  }
  return found;
}

}  // namespace

// Takes the raw arguments and reads them itself, so it can be called without vimo_events_query.
// `block` is handed on to BackwardLines as its block size.
std::string events_query_file(const json::Value& arguments, size_t block) {
  const QueryArguments given = query_arguments(arguments);
  const fs::path path = events_log_path();
  // A log that does not exist yet is an ordinary answer, so it is looked for before the open,
  // which would fail on it.
  if (!has_metadata(path)) return "(no events yet \u2014 vimo has not published anything to this log)";
  FileFilters filters;
  if (given.since) filters.since = millis_of(*given.since);
  filters.type = given.type;
  filters.severity = given.severity;
  filters.limit = given.limit;

  // A FIFO, a device or a directory is refused without waiting, as every reader refuses it.
  const std::vector<json::Value> found = newest_events(io::open_for_reading(path).get(), block, filters);
  if (found.empty()) return "(no matching events)";
  std::string out;
  for (const auto& event : found) {
    if (!out.empty()) out += '\n';
    // An event without a severity is shown as "info", though a severity filter of "info" does not
    // match it. Width 7 fits "success" and "warning", the longest of the four severities
    // vimo_notify accepts.
    out += json::string_member_or(event, "ts", "-") + "  [" + padded(json::string_member_or(event, "severity", "info"), 7) +
           "] " + padded(json::string_member_or(event, "type", "-"), 28) + " " + json::string_member_or(event, "title", "");
  }
  return out;
}

// notify_file and events_query_file both take the path from here, so what one writes the other
// finds.
fs::path events_log_path() { return storage_root() / "events" / "current.ndjson"; }

// Reads all three arguments before asking the daemon, so a bad one fails alike with either back
// end and nothing is published.
std::string vimo_notify(const json::Value& arguments) {
  const std::string title = required_text(arguments, "title", "vimo_notify");
  const std::string body = optional_string(arguments, "body", "vimo_notify").value_or("");
  const std::string severity = severity_of(arguments);
  const auto data = runtime_a2a_call("events.notify", {{"title", title}, {"body", body}, {"severity", severity}});
  // No data means that the daemon is not the back end for this call, and the event goes to the log
  // file instead.
  if (!data) return notify_file(title, body, severity);
  return "published runtime event: " + std::to_string(json::int64_member(*data, "id").value_or(0));
}

std::string vimo_events_query(const json::Value& arguments) {
  const QueryArguments given = query_arguments(arguments);
  // The daemon gets the checked limit, while the type or kind filter is applied to its reply in
  // query_runtime.
  const auto data = runtime_a2a_call("events.list", {{"limit", given.limit}});
  return data ? query_runtime(given, *data) : events_query_file(arguments, BackwardLines::kBlock);
}


extern const ToolRow vimo_notify_row{
    "vimo_notify",
    "Publish a user-broadcast event to Vimo's global event log. Shows up in Notifications + system banner.",
    [] {
      // A copy of the plain string schema, extended with the values that severity_of accepts.
      json::Value severity = schema::string_arg();
      severity["enum"] = json::Value::array({"info", "success", "warning", "error"});
      return schema::object({{"body", schema::string_arg()}, {"severity", severity}, {"title", schema::string_arg()}},
                            {"title"});
    },
    vimo_notify};

extern const ToolRow vimo_events_query_row{
    "vimo_events_query",
    "Tail Vimo's event log. Optional filters: since (ISO 8601), type (exact), severity (exact), limit (1-500).",
    [] {
      json::Value limit = schema::typed("integer");
      // These bounds repeat the check in query_arguments, the upper one being kMaxLimit; change
      // them together.
      limit["minimum"] = 1;
      limit["maximum"] = 500;
      return schema::object({{"limit", limit},
                             {"severity", schema::string_arg()},
                             {"since", schema::string_arg()},
                             {"type", schema::string_arg()}});
    },
    vimo_events_query};

}  // namespace vimo::mcp::tools
