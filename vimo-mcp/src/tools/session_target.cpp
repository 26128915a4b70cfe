// Which registry entries a session tool works on: its arguments, the filters and the target.
#include <algorithm>

#include "tools/session_support.hpp"
#include "vimo/text.hpp"
#include "vimo/uuid.hpp"

namespace vimo::mcp::tools::sessions {

namespace {

bool ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool equal_lowered(const std::optional<std::string>& field, const std::optional<std::string>& filter) {
  return !filter || (field && text::unicode_lower(*field) == *filter);
}

// "[r, c]", "r,c", "r:c" and blanks anywhere: the grid label it names, when it names one.
std::optional<std::string> grid_label_of(std::string_view t) {
  std::string g;
  size_t pos = 0;
  while (pos < t.size()) {
    const size_t at = pos;
    const char32_t c = text::next_char(t, pos);
    if (c == U'[' || c == U']' || text::is_white_space(c)) continue;
    g.append(t.substr(at, pos - at));
  }
  for (const char separator : {',', ':'}) {
    const size_t cut = g.find(separator);
    if (cut == std::string::npos) continue;
    const std::string row = g.substr(0, cut), col = g.substr(cut + 1);
    if (ascii_digits(row) && ascii_digits(col)) return "[" + row + ", " + col + "]";
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> tail_argument(const json::Value& arguments) {
  const json::Value* tail = optional_integer(arguments, "tail", "vimo_read");
  return tail ? json::as_uint64(*tail) : std::nullopt;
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

std::optional<ipc::IpcSessionEntry> resolve_target(const std::vector<ipc::IpcSessionEntry>& entries,
                                                   std::string_view target) {
  const std::string t = text::unicode_lower(text::trim(target));
  if (t.size() == 36) {
    const uuid::UuidParse id = uuid::parse_uuid_text(t);
    if (id.value) {
      for (const auto& e : entries)
        if (e.session_id == *id.value) return e;
    }
  }
  if (const auto label = grid_label_of(t)) {
    for (const auto& e : entries)
      if (e.grid_label == *label) return e;
  }
  const ipc::IpcSessionEntry* found = nullptr;
  for (const auto& e : entries) {
    if (text::unicode_lower(e.name).find(t) == std::string::npos) continue;
    if (found) return std::nullopt;
    found = &e;
  }
  if (found) return *found;
  return std::nullopt;
}

}  // namespace vimo::mcp::tools::sessions
