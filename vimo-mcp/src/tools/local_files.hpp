#pragma once
// What the file tools share: where the configuration, event and memory files live (the
// storage root and the project directory above the working directory), and their file work,
// which fails with the system's error text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/arguments.hpp"

namespace vimo::mcp::tools {

// The desktop application's storage root, or "/Library/Application Support/Vimo" when it
// cannot be resolved. VIMO_STORAGE_ROOT plays no part here.
std::filesystem::path storage_root();

// The nearest of start and its ancestors that holds a directory ".vimo".
std::optional<std::filesystem::path> find_project_dir(const std::filesystem::path& start);
// find_project_dir from the working directory; none when that cannot be determined.
std::optional<std::filesystem::path> project_dir_of_cwd();

inline constexpr std::string_view kNoProjectDir = "No .vimo/ directory found above the current working directory";

// Creates the directory and its missing ancestors; an existing directory is fine. Throws
// vimo::Error with the system's message.
void create_dir_all(const std::filesystem::path& dir);
// The whole file as UTF-8 text; throws vimo::Error with the system's message.
std::string read_utf8_file(const std::filesystem::path& file);
// True when the path's metadata can be read (links followed).
bool has_metadata(const std::filesystem::path& path);

// Path text for messages (invalid UTF-8 replaced).
std::string shown(const std::filesystem::path& path);
// The current time in UTC, whole seconds, suffix "Z".
std::string now_utc_seconds();

}  // namespace vimo::mcp::tools
