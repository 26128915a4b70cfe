// Which registry entries a session tool works on: its arguments, the filters and the target.
#include <algorithm>

#include "tools/session_support.hpp"
#include "vimo/runtime/target.hpp"
#include "vimo/text.hpp"
#include "vimo/uuid.hpp"

namespace vimo::mcp::tools::sessions {

namespace {

bool equal_lowered(const std::optional<std::string>& field, const std::optional<std::string>& filter) {
  return !filter || (field && text::unicode_lower(*field) == *filter);
}

// A registry entry as the daemon's sessions are resolved: the application lists only
// running sessions, and its grid label "[r, c]" is the position.
runtime::TargetCandidate candidate_of(const ipc::IpcSessionEntry& entry) {
  const auto position = runtime::parse_grid_target(entry.grid_label);
  return {uuid::hyphenated(entry.session_id), entry.name, position ? std::optional(position->first) : std::nullopt,
          position ? std::optional(position->second) : std::nullopt, true};
}

}  // namespace

std::optional<uint64_t> tail_argument(const json::Value& arguments) {
  const json::Value* tail = optional_integer(arguments, "tail", "vimo_read");
  if (!tail) return std::nullopt;
  const auto lines = json::as_uint64(*tail);
  if (!lines) throw refused("vimo_read", "tail", "0 or more", *tail);
  return lines;
}

Filters project_filter(const json::Value& arguments, std::string_view tool) {
  Filters f;
  if (auto p = optional_string(arguments, "project", tool)) f.project = text::unicode_lower(*p);
  return f;
}

Filters filters_of(const json::Value& arguments, std::string_view tool) {
  Filters f = project_filter(arguments, tool);
  if (auto t = optional_string(arguments, "team", tool)) f.team = text::unicode_lower(*t);
  return f;
}

bool passes(const ipc::IpcSessionEntry& entry, const Filters& filters) {
  return equal_lowered(entry.project_name, filters.project) && equal_lowered(entry.team_name, filters.team);
}

std::vector<ipc::IpcSessionEntry> filtered(std::vector<ipc::IpcSessionEntry> entries, const Filters& filters) {
  std::erase_if(entries, [&](const ipc::IpcSessionEntry& e) { return !passes(e, filters); });
  return entries;
}

bool passes_runtime(const json::Value& session, const Filters& filters) {
  const auto field = [&](const char* key) -> std::optional<std::string> {
    return string_field(session, key);
  };
  if (filters.project) {
    auto project = field("project_id");
    if (!project) project = field("project_root");
    if (!project || text::unicode_lower(*project).find(*filters.project) == std::string::npos) return false;
  }
  return equal_lowered(field("team_name"), filters.team);
}

namespace {

// The application's registry keeps ids as UUIDs, which its own tools print in upper case: a
// whole UUID in any of its text forms names the entry its lower-case form names.
std::string registry_target(std::string_view target) {
  const uuid::UuidParse parsed = uuid::parse_uuid_text(text::trim(target));
  return parsed.value ? uuid::hyphenated(*parsed.value) : std::string(target);
}

}  // namespace

const ipc::IpcSessionEntry& resolve_target(const std::vector<ipc::IpcSessionEntry>& entries, std::string_view target) {
  std::vector<runtime::TargetCandidate> candidates;
  candidates.reserve(entries.size());
  for (const auto& e : entries) candidates.push_back(candidate_of(e));
  const std::string id = runtime::resolve_target(candidates, registry_target(target));
  return *std::find_if(entries.begin(), entries.end(),
                       [&](const ipc::IpcSessionEntry& e) { return uuid::hyphenated(e.session_id) == id; });
}

}  // namespace vimo::mcp::tools::sessions
