#pragma once
// Paths typed by people and agents, and project references: from "~/src/x" or a project's
// name to an absolute path, a registered project or the active one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state.hpp"

namespace vimo::runtime::daemon {

// An absolute path for a typed one: "~" and "~/..." from HOME, "/..." as it is, "." "./..."
// "../..." against the daemon's current directory, anything else under HOME (with the
// capitalised home folders "Documents", "Desktop", ... for their lower-case spellings).
// Throws vimo::Error "empty path", "HOME is not set" or the current directory's I/O error.
std::filesystem::path expand_path(std::string_view text);

// The path's bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string displayed_path(const std::filesystem::path& path);

// Either both are set (a registered project) or only the root (an unregistered path), or neither.
struct ProjectRef {
  std::optional<std::string> id;
  std::optional<std::string> root;
};

// A registered project matching the reference, else the active project (even when the reference
// matched nothing), else the reference expanded as a path (not checked for existence).
ProjectRef resolve_project_ref(RuntimeState& state, const std::optional<std::string>& reference);

}  // namespace vimo::runtime::daemon
