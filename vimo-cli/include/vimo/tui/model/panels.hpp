#pragma once
// Run rows, the project list of the Projects page, and two small texts other parts share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/tui/model/rows.hpp"

namespace vimo::cli::tui::model {

// Rows of a "workflow.list" reply's data; `kind` is RowKind::Dispatch or RowKind::Eternal.
std::vector<TuiRow> workflow_rows(const Value& data, RowKind kind);

// "done", "error", "exited", "killed", "failed", "stopped" in any ASCII case, untrimmed.
bool is_finished(std::string_view status);

// Applies a "project.status" / "project.list" reply's data to the console's project list,
// active root and project selection (the selection follows the same root when it can, else
// the active root, else the first project).
void apply_project_status(std::vector<ProjectEntry>& projects, size_t& project_selected,
                          std::optional<std::string>& active_project_root, const Value& data);

// The report of "/project status" and "/project list".
std::string project_status_text(const Value& data);

// "<engine>: " and the first 72 characters of the trimmed prompt, "..." when it was longer.
std::string prompt_session_title(std::string_view engine, std::string_view prompt);

}  // namespace vimo::cli::tui::model
