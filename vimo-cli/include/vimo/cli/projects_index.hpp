#pragma once
// The desktop application's projects index (projects.json in the storage root), read
// leniently: any problem reads as an empty index. Only read here; the application writes it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::cli::disk {

// One project of the index; JSON keys id, name, rootPath, createdAt (all required strings).
struct ProjectIndexEntry {
  std::string id;
  std::string name;
  std::string root_path;
  std::string created_at;

  bool operator==(const ProjectIndexEntry&) const = default;
};

// Where the fallback index lies when no storage root can be formed.
inline constexpr std::string_view kFallbackIndexDir = "/tmp/vimo-cli-fallback";

// <storage root>/projects.json, else /tmp/vimo-cli-fallback/projects.json. Never fails.
std::filesystem::path projects_index_path();

// Every entry in file order; empty when the file is missing, unreadable or malformed in any
// way (one bad element empties the whole list). The fallback file in /tmp is read only when
// it and its directory belong to this user or root and are not writable by others.
std::vector<ProjectIndexEntry> read_projects_index();

// The entry whose name equals the query (both lower-cased with the full Unicode mapping),
// else the first whose name contains it; the exact pass runs over the whole list first.
std::optional<ProjectIndexEntry> resolve_project(std::string_view query);

// The pure pieces, for tests and for callers that hold the bytes already.
// Decodes an index; nothing on any fault.
std::optional<std::vector<ProjectIndexEntry>> decode_projects_index(std::string_view bytes);
std::optional<ProjectIndexEntry> match_project(const std::vector<ProjectIndexEntry>& entries, std::string_view query);

}  // namespace vimo::cli::disk
