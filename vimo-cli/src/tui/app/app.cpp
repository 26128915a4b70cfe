/*
 * Reads and updates the console's shared TuiApp state. The key functions name the selected row or
 * project, and shown_as_chosen compares such a key with the target recorded for the frame. The
 * setters store a value both in the app and in `changes`, so the two agree.
 */
#include "vimo/tui/app/app.hpp"

#include "vimo/tui/model/panels.hpp"

namespace vimo::cli::tui::app {

namespace {
constexpr std::string_view kLabels[kPageCount] = {"Work", "Board", "Mux", "Events", "Use", "Projects", "Settings"};
}

std::string_view page_label(Page page) { return kLabels[static_cast<size_t>(page)]; }

Page page_at(size_t index) { return static_cast<Page>(index % kPageCount); }

bool has_several_lines(std::string_view text) {
  // Trailing line breaks do not count: "a\n\n" is one line, "a\nb" is several.
  const size_t last = text.find_last_not_of('\n');
  return last != std::string_view::npos && text.substr(0, last).find('\n') != std::string_view::npos;
}

std::optional<std::string> selected_row_key(const TuiApp& app) {
  const model::TuiState& s = app.state;
  if (s.selected >= s.rows.size()) return std::nullopt;
  return s.rows[s.selected].id;
}

std::optional<std::string> selected_project_key(const TuiApp& app) {
  if (app.project_selected >= app.projects.size()) return std::nullopt;
  return "project:" + app.projects[app.project_selected].id;
}

bool shown_as_chosen(const TuiApp& app, const std::optional<std::string>& key) {
  return key && app.shown.target == key;
}

void TuiApp::set_active_project(std::optional<std::string> root) {
  active_project_root = root;
  changes.active_project_root = std::move(root);
}

void TuiApp::take_project_status(const json::Value& data) {
  model::apply_project_status(projects, project_selected, active_project_root, data);
  changes.project_status = data;
  // Copied after apply_project_status has run, so `changes` carries the root as it stands then.
  changes.active_project_root = active_project_root;
}

void TuiApp::arm_power_until(Clock::time_point until) {
  power_until = until;
  changes.power_until = until;
}

}  // namespace vimo::cli::tui::app
