// The session tools: list, message, read and broadcast to terminal sessions, through the
// daemon under a runtime profile and through the desktop application's file tree otherwise.
#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "tools/session_support.hpp"
#include "tools/tools.hpp"
#include "vimo/error.hpp"
#include "vimo/ipc/outbound.hpp"
#include "vimo/io.hpp"
#include "vimo/text.hpp"
#include "vimo/timefmt.hpp"
#include "vimo/uuid.hpp"

namespace vimo::mcp::tools {

namespace sessions {

namespace {

// This and the default below bound what is asked of the daemon; a log read from the file tree is
// not limited by them.
constexpr uint64_t kMaxReadLimit = 500;
constexpr uint64_t kDefaultReadLimit = 80;
constexpr size_t kNameCell = 50;
// A longer runtime id is cut to at most 5 bytes and "...", whereas short_id gives a file entry's
// first 8 characters with no dots.
constexpr size_t kIdCell = 8;
// Applies to the name in the reply of vimo_send, which is cut without "...".
constexpr size_t kListedName = 40;

std::string short_id(const uuid::Bytes& id) { return uuid::simple(id).substr(0, 8); }

std::string or_dash(const std::optional<std::string>& s) { return s ? *s : "-"; }

// A row for file mode. The cells follow the order of the table header, and absent optional fields
// become "-" so that the row keeps its eight columns.
Row file_row(const ipc::IpcSessionEntry& e) {
  return {e.grid_label,
          e.engine,
          e.status,
          or_dash(e.project_name),
          or_dash(e.team_name),
          or_dash(e.agent_name),
          truncate_ellipsis(e.name, kNameCell),
          short_id(e.session_id)};
}

Row runtime_row(const json::Value& s) {
  const auto text = [&](const char* key) { return string_field(s, key); };
  // A position needs both numbers: row 1 and column 2 give "[1, 2]", while either one alone gives
  // "-".
  const auto row = json::int64_member(s, "grid_row"), col = json::int64_member(s, "grid_col");
  std::optional<std::string> project = text("project_id");
  // The same fallback as in passes_runtime, so the project shown is the one the filter was matched
  // against.
  if (!project) project = text("project_root");
  return {row && col ? "[" + std::to_string(*row) + ", " + std::to_string(*col) + "]" : "-",
          or_dash(text("engine")),
          or_dash(text("status")),
          or_dash(project),
          or_dash(text("team_name")),
          or_dash(text("agent_name")),
          truncate_ellipsis(text("title").value_or("runtime session"), kNameCell),
          truncate_ellipsis(text("id").value_or("-"), kIdCell)};
}

// Makes a new id and timestamp on each call, so the recipients of one broadcast get separate
// messages rather than one shared id.
ipc::ExternalMessage message_to(const ipc::IpcSessionEntry& entry, const std::string& body) {
  ipc::ExternalMessage m;
  m.id = uuid::random_v4();
  m.from = uuid::Bytes{};
  m.from_name = "vimo-mcp";
  m.to = entry.session_id;
  m.timestamp = timefmt::now();
  m.body = body;
  m.status = ipc::MessageStatus::Pending;
  return m;
}

// The whole log as text, or nothing when there is no (usable) log file.
std::optional<std::string> read_log(const ipc::IpcPaths& ipc, const std::filesystem::path& path) {
  // The directory is opened once, and both the check and the read below name the file relative to
  // it. They therefore work in the same directory even if the path is changed in between.
  const io::UniqueFd dir = ipc::open_tree_directory(ipc, path.parent_path());
  if (!dir || !settings::shared_place::usable(path.filename(), ipc::PlaceKind::Any, dir.get())) return std::nullopt;
  std::string out = io::read_file(path.filename(), {}, dir.get());
  // Unlike a missing log, which gives none, a log that is not UTF-8 fails the call.
  if (!text::is_valid_utf8(out)) throw Error("stream did not contain valid UTF-8");
  return out;
}

// An absent argument becomes an explicit null, so the key is still present in the payload. The
// tool name is fixed, as only the broadcast payload uses this.
json::Value text_or_null(const json::Value& arguments, std::string_view key) {
  auto value = optional_string(arguments, key, "vimo_broadcast");
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

json::Value send_payload(const std::string& target, const std::string& message) {
  return {{"target", target}, {"message", message}, {"enter", true}};
}

json::Value read_payload(const std::string& target, std::optional<uint64_t> tail) {
  // A tail of 1000 is sent as 500, a tail of 0 as 0, and no tail as 80.
  return {{"target", target}, {"limit", tail ? std::min(*tail, kMaxReadLimit) : kDefaultReadLimit}};
}

// The filters go to the daemon as the caller wrote them; the lower-cased ones from filters_of
// serve only file mode.
json::Value broadcast_payload(const std::string& message, const json::Value& arguments) {
  return {{"message", message},
          {"project_root", text_or_null(arguments, "project")},
          {"team", text_or_null(arguments, "team")},
          {"enter", true}};
}

// The request for the list carries no filters, so they are applied here. A reply without a
// "sessions" array counts as an empty list.
std::string list_reply(const json::Value& data, const Filters& filters) {
  std::vector<Row> rows;
  if (const json::Value* sessions = json::array_member(data, "sessions")) {
    for (const auto& s : *sessions)
      if (passes_runtime(s, filters)) rows.push_back(runtime_row(s));
  }
  if (rows.empty()) return "No active Vimo runtime sessions found.";
  return session_table(rows);
}

std::string send_reply(const json::Value& data, const std::string& target) {
  // The daemon's own id is preferred, since the target may have been a name or a grid position.
  const std::string session = string_field(data, "session_id").value_or(target);
  const uint64_t bytes = json::uint64_member(data, "bytes").value_or(0);
  return "Message sent to runtime session " + session + " (" + std::to_string(bytes) + " bytes)";
}

// The daemon's text is read as the session shows it: nothing is filtered again here.
std::string read_reply(const json::Value& data, std::optional<uint64_t> tail) {
  const std::string text = string_field(data, "text").value_or("");
  // The tail was already sent as the limit; cutting again holds the answer to that many lines
  // whatever the daemon returned.
  return tail ? tail_lines(text, *tail) : text;
}

std::string broadcast_reply(const json::Value& data) {
  const json::Value* sent_to = json::array_member(data, "sent");
  // A reply without the "sent" array reports 0 sessions.
  const size_t sent = sent_to ? sent_to->size() : 0;
  return "Broadcast sent to " + std::to_string(sent) + " runtime session(s).";
}

// The filters are read before the daemon is asked, so a bad one fails the same way in both modes.
// Without data from the daemon, the registry entries are filtered and shown in the same table.
std::string list(const json::Value& arguments, const ipc::IpcPaths& ipc) {
  const Filters filters = filters_of(arguments, "vimo_list");
  if (const auto data = runtime_a2a_call("session.list", json::Value::object())) return list_reply(*data, filters);
  const auto entries = filtered(ipc::read_entries(ipc), filters);
  if (entries.empty()) return "No active Vimo sessions found.";
  std::vector<Row> rows;
  for (const auto& e : entries) rows.push_back(file_row(e));
  return session_table(rows);
}

std::string send(const json::Value& arguments, const ipc::IpcPaths& ipc) {
  const std::string target = required_text(arguments, "target", "vimo_send");
  const std::string message = required_text(arguments, "message", "vimo_send");
  // Read ahead of the daemon call so that a wrong type is refused in either mode.
  const Filters project_only = project_filter(arguments, "vimo_send");
  if (const auto data = runtime_a2a_call("session.send", send_payload(target, message)))
    return send_reply(*data, target);
  // Narrowed before the target is resolved: a name found in two projects becomes unambiguous once
  // the project argument leaves only one of them.
  const auto entries = filtered(ipc::read_entries(ipc), project_only);
  // A reference into `entries`, which must stay unchanged until the reply below has been built
  // from it.
  const ipc::IpcSessionEntry& found = resolve_target(entries, target);
  const ipc::ExternalMessage m = message_to(found, message);
  ipc::write_external_message(ipc, m);
  // The short id is taken from the message just written, so the reply can be matched to it.
  return "Message sent to " + found.grid_label + " \"" + std::string(prefix_within_bytes(found.name, kListedName)) +
         "\" (msg: " + short_id(m.id) + ")";
}

// Under the daemon the reply's text is only cut to the tail. In file mode the target is resolved
// to a registry entry, whose id in hyphenated form names the log to read.
std::string read(const json::Value& arguments, const ipc::IpcPaths& ipc) {
  const std::string target = required_text(arguments, "target", "vimo_read");
  const std::optional<uint64_t> tail = tail_argument(arguments);
  const Filters project_only = project_filter(arguments, "vimo_read");
  if (const auto data = runtime_a2a_call("session.read", read_payload(target, tail))) return read_reply(*data, tail);
  const auto entries = filtered(ipc::read_entries(ipc), project_only);
  const std::string id = uuid::hyphenated(resolve_target(entries, target).session_id);
  const auto log = read_log(ipc, ipc.session_log(id));
  // A session that has not logged anything yet is a normal case, so this is an answer and not an
  // error.
  if (!log) return "No log file found for session " + id;
  // Escape sequences are removed first, so the lines are counted in the text the caller will see.
  // Without a tail, UINT64_MAX makes tail_lines return all of it.
  return tail_lines(strip_ansi(*log), tail.value_or(UINT64_MAX));
}

std::string broadcast(const json::Value& arguments, const ipc::IpcPaths& ipc) {
  const std::string message = required_text(arguments, "message", "vimo_broadcast");
  const Filters filters = filters_of(arguments, "vimo_broadcast");
  if (const auto data = runtime_a2a_call("session.broadcast", broadcast_payload(message, arguments)))
    return broadcast_reply(*data);
  // With neither filter given, all entries of the registry pass and receive the message.
  const auto entries = filtered(ipc::read_entries(ipc), filters);
  if (entries.empty()) return "No matching sessions to broadcast to.";
  std::string labels;
  for (const auto& e : entries) {
    // Messages are written one after another. Should a write throw, those before it stay delivered
    // and the caller gets the error instead of the list of labels.
    ipc::write_external_message(ipc, message_to(e, message));
    labels += (labels.empty() ? "" : ", ") + e.grid_label;
  }
  return "Broadcast sent to " + std::to_string(entries.size()) + " session(s): " + labels;
}

}  // namespace sessions

// The registered tools always work on the application's own tree.
extern const ToolRow vimo_list_row{
    "vimo_list", "List every active Vimo terminal session. Optional filter by project or team name.",
    [] {
      return schema::object({{"project", schema::string_arg("Filter by project name (case-insensitive exact match).")},
                             {"team", schema::string_arg("Filter by team name (case-insensitive exact match).")}});
    },
    [](const json::Value& arguments) { return sessions::list(arguments, ipc::IpcPaths::stable()); }};

extern const ToolRow vimo_send_row{
    "vimo_send",
    "Send a message to another Vimo terminal. Target can be a UUID, grid coordinates (e.g. '1,1'), or a name "
    "substring.",
    [] {
      return schema::object({{"message", schema::string_arg()},
                             {"project", schema::string_arg("Scope name resolution to a single project.")},
                             {"target", schema::string_arg()}},
                            {"target", "message"});
    },
    [](const json::Value& arguments) { return sessions::send(arguments, ipc::IpcPaths::stable()); }};

// The last function is true once a tail is given, the same slot that vimo_memory_read_row uses to
// keep the end of an answer that is too long. It reads the argument through tail_argument, so a
// bad tail throws there as well.
extern const ToolRow vimo_read_row{
    "vimo_read", "Read a Vimo session's terminal output log (ANSI-stripped).",
    [] {
      return schema::object({{"project", schema::string_arg()},
                             {"tail", schema::typed("integer", "If set, return only the last N lines.")},
                             {"target", schema::string_arg()}},
                            {"target"});
    },
    [](const json::Value& arguments) { return sessions::read(arguments, ipc::IpcPaths::stable()); },
    [](const json::Value& arguments) { return sessions::tail_argument(arguments).has_value(); }};

extern const ToolRow vimo_broadcast_row{
    "vimo_broadcast", "Send the same message to every session in a project and/or team.",
    [] {
      // Only the message is required; leaving out both project and team addresses all sessions.
      return schema::object(
          {{"message", schema::string_arg()}, {"project", schema::string_arg()}, {"team", schema::string_arg()}},
          {"message"});
    },
    [](const json::Value& arguments) { return sessions::broadcast(arguments, ipc::IpcPaths::stable()); }};

}  // namespace vimo::mcp::tools
