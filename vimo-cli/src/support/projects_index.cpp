#include "vimo/cli/projects_index.hpp"

#include "vimo/settings/shared_place.hpp"
#include "vimo/json.hpp"
#include "vimo/io.hpp"
#include "vimo/settings/paths.hpp"
#include "vimo/text.hpp"

namespace vimo::cli::disk {

namespace shared_place = settings::shared_place;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexFile = "projects.json";

ProjectIndexEntry read_entry(json::Reader& r) {
  ProjectIndexEntry e;
  json::decode_record(r, "ProjectIndexEntry",
                      {
                          {"id", true, [&](json::Reader& f) { e.id = f.string(); }},
                          {"name", true, [&](json::Reader& f) { e.name = f.string(); }},
                          {"rootPath", true, [&](json::Reader& f) { e.root_path = f.string(); }},
                          {"createdAt", true, [&](json::Reader& f) { e.created_at = f.string(); }},
                      },
                      4);
  return e;
}

// The fallback lies in the shared /tmp, where another user could plant it.
bool fallback_trusted(const fs::path& file) {
  return shared_place::usable(file.parent_path(), shared_place::Kind::Directory) &&
         shared_place::usable(file, shared_place::Kind::File);
}

}  // namespace

fs::path projects_index_path() {
  if (const auto paths = settings::paths::SettingsPaths::macos_default()) return paths->root / kIndexFile;
  return fs::path(std::string(kFallbackIndexDir)) / kIndexFile;
}

std::optional<std::vector<ProjectIndexEntry>> decode_projects_index(std::string_view bytes) {
  try {
    std::vector<ProjectIndexEntry> entries;
    json::decode(bytes, [&](json::Reader& r) { r.seq("a sequence", [&] { entries.push_back(read_entry(r)); }); });
    return entries;
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

std::vector<ProjectIndexEntry> read_projects_index() {
  const bool fallback = !settings::paths::SettingsPaths::macos_default();
  const fs::path file = projects_index_path();
  if (fallback && !fallback_trusted(file)) return {};
  std::string bytes;
  try {
    bytes = io::read_file(file);
  } catch (const io::IoError&) {
    return {};
  }
  return decode_projects_index(bytes).value_or(std::vector<ProjectIndexEntry>{});
}

std::optional<ProjectIndexEntry> match_project(const std::vector<ProjectIndexEntry>& entries, std::string_view query) {
  const std::string wanted = text::unicode_lower(query);
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const auto& e : entries) names.push_back(text::unicode_lower(e.name));
  for (size_t i = 0; i < entries.size(); ++i)
    if (names[i] == wanted) return entries[i];
  for (size_t i = 0; i < entries.size(); ++i)
    if (names[i].find(wanted) != std::string::npos) return entries[i];
  return std::nullopt;
}

std::optional<ProjectIndexEntry> resolve_project(std::string_view query) {
  return match_project(read_projects_index(), query);
}

}  // namespace vimo::cli::disk
