#include "tools/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "vimo/error.hpp"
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
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

std::optional<fs::path> project_dir_of_cwd() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return find_project_dir(cwd);
}

std::optional<std::string> string_argument(const json::Value& arguments, std::string_view key) {
  const auto text = json::string_member(arguments, key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

void create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::os(ec.value());
}

void append_to_file(const fs::path& file, std::string_view text, bool create) {
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::open(file.c_str(), flags, 0666);
  if (fd < 0) throw Error::os(errno);
  while (!text.empty()) {
    const size_t chunk = text.size() < size_t{INT_MAX} ? text.size() : size_t{INT_MAX};
    const ssize_t n = ::write(fd, text.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw Error::os(err);
    }
    text.remove_prefix(size_t(n));
  }
  if (::close(fd) != 0 && errno != EINTR) throw Error::os(errno);
}

std::string read_utf8_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::os(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      throw Error::os(err);
    }
  }
  ::close(fd);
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
