/*
 * Finds a project by name in the JSON index on disk. The index is looked for in the settings
 * directory, or in a shared fallback directory when there is none, and the fallback is read only
 * after its directory and file pass a check. The bytes are then decoded into entries and matched
 * against the query. An unreadable or malformed index counts as empty, so a lookup reports no
 * match instead of an error.
 */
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

// All four members are required, so an entry lacking one fails to decode.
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

// The fallback lies in the shared /tmp, where another user could plant it: its directory,
// open, when it and the file are trusted.
io::UniqueFd trusted_fallback_dir(const fs::path& file) {
  io::UniqueFd dir = shared_place::open_directory(file.parent_path());
  // Resetting the descriptor makes a rejected file look the same to the caller as a directory that
  // could not be opened.
  if (dir && !shared_place::usable(file.filename(), shared_place::Kind::File, dir.get())) dir.reset();
  return dir;
}

}  // namespace

fs::path projects_index_path() {
  if (const auto paths = settings::paths::SettingsPaths::macos_default()) return paths->root / kIndexFile;
  return fs::path(std::string(kFallbackIndexDir)) / kIndexFile;
}

// One bad entry discards the whole list: entries decoded before it are dropped with the local
// vector, and the caller gets nothing rather than a partial index.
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
  const io::UniqueFd dir = fallback ? trusted_fallback_dir(file) : io::UniqueFd();
  // Stops before any read, since an empty descriptor here means the fallback was refused.
  if (fallback && !dir) return {};
  std::string bytes;
  try {
    // The fallback is opened by bare name inside the checked directory, so its path is not
    // resolved a second time; the settings file is read by its full path.
    bytes = fallback ? io::read_file(file.filename(), {}, dir.get()) : io::read_file(file);
  } catch (const io::IoError&) {
    return {};
  }
  return decode_projects_index(bytes).value_or(std::vector<ProjectIndexEntry>{});
}

// Ignores case and prefers an exact name over a partial one, whatever their order: with "App
// Server" before "app", the query "APP" gives the second entry and "serv" the first. Among equal
// matches the earliest entry wins. An empty query is part of every name, so without an entry of
// empty name it gives the first one.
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
  // The index is read again for each lookup, so changes on disk are seen without a restart.
  return match_project(read_projects_index(), query);
}

}  // namespace vimo::cli::disk
