/*
 * Resolves where the tools keep their files and does the file work they share. Nothing is cached:
 * the project directory is searched for afresh on each call, upwards from the working directory. A
 * lookup that finds nothing returns none or false, while failing to create a directory or reading
 * invalid UTF-8 throws vimo::Error.
 */
#include "tools/local_files.hpp"

#include <sys/stat.h>


#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/settings/paths.hpp"
#include "vimo/text.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::mcp::tools {

namespace fs = std::filesystem;

fs::path storage_root() {
  if (const auto paths = settings::paths::SettingsPaths::macos_default()) return paths->root;
  return "/Library/Application Support/Vimo";
}

std::optional<fs::path> find_project_dir(const fs::path& start) {
  for (fs::path dir = start;; dir = dir.parent_path()) {
    struct stat st;
    if (::stat((dir / ".vimo").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    // Tested after the lookup, so the root itself is searched too. An absolute path ends at "/",
    // its own parent; a relative one such as "a/b" goes to "a" and then to the empty path.
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

std::optional<fs::path> project_dir_of_cwd() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return find_project_dir(cwd);
}

void create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::os(ec.value());
}

std::string read_utf8_file(const fs::path& file) {
  const std::string out = io::read_file(file);
  if (!text::is_valid_utf8(out)) throw Error("stream did not contain valid UTF-8");
  return out;
}

bool has_metadata(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string shown(const fs::path& path) { return text::lossy_utf8(path.native()); }

std::string now_utc_seconds() { return timefmt::utc_seconds_z(timefmt::now()); }

}  // namespace vimo::mcp::tools
