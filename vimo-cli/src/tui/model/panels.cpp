/*
 * Turns daemon replies about workflows and projects into what the console shows: table rows, the
 * project list with its selection, a status text and session titles. Missing members are mostly
 * replaced by defaults, so an incomplete reply still gives something to show. Only the project
 * update changes state held by the caller; the other functions build new values from their
 * arguments.
 */
#include "vimo/tui/model/panels.hpp"

#include <algorithm>

#include "vimo/json.hpp"
#include "vimo/text.hpp"

namespace vimo::cli::tui::model {

// Case is ignored. A status not listed here counts as unfinished, so workflow_rows marks a run
// with an unknown state as live.
bool is_finished(std::string_view status) {
  const std::string s = text::ascii_lower(status);
  return s == "done" || s == "error" || s == "exited" || s == "killed" || s == "failed" || s == "stopped";
}

std::vector<TuiRow> workflow_rows(const Value& data, RowKind kind) {
  std::vector<TuiRow> rows;
  const Value* runs = json::array_member(data, "runs");
  if (!runs) return rows;
  for (const Value& run : *runs) {
    const std::string id = json::string_member_or(run, "id", "");
    const std::string state = json::string_member_or(run, "state", "drafting");
    const std::string feature = json::string_member_or(run, "feature", "Untitled workflow");
    const std::string mode = json::string_member_or(run, "mode", "default");
    TuiRow row;
    row.id = "workflow:" + id;
    if (kind == RowKind::Dispatch) {
      const std::string layout = json::string_member_or(run, "layout", "grid");
      std::string upper = mode;
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      row.title = "Dispatch \xC2\xB7 " + upper + " \xC2\xB7 " + layout + " \xC2\xB7 " + feature;
    } else {
      row.title = "Eternal \xC2\xB7 " + mode + " \xC2\xB7 " + feature;
    }
    row.status = state;
    // A missing or blank project leaves the row's field as it was constructed, so no row gets a
    // project name made of spaces.
    if (const auto p = json::string_member(run, "project")) {
      const std::string_view t = text::trim(*p);
      if (!t.empty()) row.project = std::string(t);
    }
    row.target = id;
    row.sort_key = sort_key_of(json::string_member(run, "created_at").value_or(""));
    row.live = !is_finished(state);
    row.kind = kind;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Replaces the list and the active root as a whole: a reply that is not an object, or lacks these
// members, empties them. The selection follows the project's root, not its index, since the new
// list may be ordered differently. If "/b" was selected at index 2 and now comes first, the
// selection becomes 0.
void apply_project_status(std::vector<ProjectEntry>& projects, size_t& project_selected,
                          std::optional<std::string>& active_project_root, const Value& data) {
  std::optional<std::string> remembered;
  if (project_selected < projects.size()) remembered = projects[project_selected].root;
  std::vector<ProjectEntry> list;
  std::optional<std::string> active;
  if (data.is_object()) {
    if (const Value* a = json::object_member(data, "active"))
      if (const auto root = json::string_member(*a, "root")) active = std::string(*root);
    if (const Value* p = json::array_member(data, "projects")) list = project_entries(*p);
  }
  auto find_root = [&](const std::optional<std::string>& root) -> std::optional<size_t> {
    if (!root) return std::nullopt;
    const auto it = std::find_if(list.begin(), list.end(), [&](const ProjectEntry& e) { return e.root == *root; });
    if (it == list.end()) return std::nullopt;
    return size_t(it - list.begin());
  };
  // A selected project that has vanished gives way to the active one, then to the first entry.
  // This must run before the moves below, because the lookup reads both list and active.
  size_t selection = find_root(remembered).value_or(find_root(active).value_or(0));
  projects = std::move(list);
  active_project_root = std::move(active);
  project_selected = projects.empty() ? 0 : std::min(selection, projects.size() - 1);
}

std::string project_status_text(const Value& data) {
  std::string out = "Profile projects\n\n";
  const Value* active = json::member(data, "active");
  if (active && !active->is_null()) {
    out += "Active:\n  " + json::string_member_or(*active, "name", "unnamed") + "\n  " + json::string_member_or(*active, "root", "") + "\n\n";
  } else {
    out += "Active: none\n\n";
  }
  out += "Projects:\n";
  const Value* projects = json::array_member(data, "projects");
  if (projects && !projects->empty()) {
    for (const Value& p : *projects) {
      out += "  " + json::string_member_or(p, "name", "unnamed") + "  " + short_id(json::string_member(p, "id").value_or("")) + "\n    " +
             json::string_member_or(p, "root", "") + "\n";
    }
    out += "\n";
  } else {
    out += "  none yet\n\n";
  }
  return out;
}

// The limit counts characters of the trimmed prompt, without the engine prefix. A prompt of 72
// characters is kept whole; one of 73 is cut to 72 and gets "...".
std::string prompt_session_title(std::string_view engine, std::string_view prompt) {
  const std::string_view t = text::trim(prompt);
  std::string out = std::string(engine) + ": " + std::string(text::take_chars(t, 72));
  if (text::char_count(t) > 72) out += "...";
  return out;
}

}  // namespace vimo::cli::tui::model
