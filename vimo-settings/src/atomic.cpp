#include "vimo/settings/atomic.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

#include "vimo/settings/file_io.hpp"
#include "vimo/text.hpp"

namespace vimo::settings::atomic {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return text::lossy_utf8(p.native()); }

// A path split the way its own text reads: "a/b/" has the parent "a" and the name "b";
// "/" and "" have no parent; "x" has the empty parent (the current directory).
struct Split {
  std::optional<std::string> parent;
  std::optional<std::string> file_name;
};

Split split_path(const std::string& s) {
  const bool rooted = !s.empty() && s.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(s);
  for (size_t index = 0; !rest.empty(); ++index) {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // "." counts only as the leading component of a relative path.
    if (!piece.empty() && (piece != "." || index == 0)) parts.push_back(piece);
  }
  Split out;
  if (parts.empty()) return out;
  const std::string_view last = parts.back();
  if (last != "." && last != "..") out.file_name = std::string(last);
  std::string parent = rooted ? "/" : "";
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) parent += '/';
    parent += parts[i];
  }
  out.parent = parent;
  return out;
}

fs::path temp_path_in(const std::string& dir, const std::optional<std::string>& file_name) {
  const std::string name = "." + (file_name ? text::lossy_utf8(*file_name) : std::string("value")) + ".tmp";
  return dir.empty() ? fs::path(name) : fs::path(dir) / name;
}

void ensure_dir(const std::string& dir) {
  if (dir.empty()) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw AtomicError::io(dir, ec.value());
}

// Held across open, write, flush and rename of the temporary file, which every writer of
// the directory's files shares by name.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) {
    const std::string target = dir.empty() ? "." : dir;
    fd_ = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) throw AtomicError::io(target, errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      throw AtomicError::io(target, err);
    }
  }
  ~DirLock() { ::close(fd_); }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_ = -1;
};

void write_all(int fd, const fs::path& temp, std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t chunk = bytes.size() < size_t{INT_MAX} ? bytes.size() : size_t{INT_MAX};
    const ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw AtomicError::io(temp, errno);
    }
    if (n == 0) throw AtomicError::io(temp, "failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void write_temp(const fs::path& temp, std::string_view bytes) {
  // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw AtomicError::io(temp, errno);
  try {
    write_all(fd, temp, bytes);
    while (::fsync(fd) != 0) {
      if (errno != EINTR) throw AtomicError::io(temp, errno);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

}  // namespace

AtomicError AtomicError::io(const fs::path& path, int errnum) { return io(path, Error::os_text(errnum)); }

AtomicError AtomicError::io(const fs::path& path, const std::string& error_text) {
  return AtomicError(Kind::Io, "filesystem error on " + shown(path) + ": " + error_text);
}

AtomicError AtomicError::json(const std::string& error_text) {
  return AtomicError(Kind::Json, "failed to serialize JSON: " + error_text);
}

AtomicError AtomicError::empty(const fs::path& path) { return AtomicError(Kind::Empty, "file is empty: " + shown(path)); }

std::optional<json::Value> read_json(const fs::path& file) {
  std::string bytes;
  if (const int err = detail::read_whole_file(file.native(), bytes); err != 0) {
    if (err == ENOENT) return std::nullopt;
    throw AtomicError::io(file, err);
  }
  if (bytes.empty()) throw AtomicError::empty(file);
  try {
    return json::parse(bytes);
  } catch (const json::ParseError& e) {
    throw AtomicError::json(e.text());
  }
}

void write_json_atomic(const fs::path& file, const json::Value& value) {
  const Split split = split_path(file.native());
  const std::string dir = split.parent ? *split.parent : std::string(".");
  ensure_dir(dir);
  std::string text;
  try {
    text = json::pretty(value);
  } catch (const nlohmann::json::exception& e) {
    throw AtomicError::json(e.what());
  }
  const fs::path temp = temp_path_in(dir, split.file_name);
  DirLock lock(dir);
  write_temp(temp, text);
  if (::rename(temp.c_str(), file.c_str()) != 0) throw AtomicError::io(file, errno);
}

}  // namespace vimo::settings::atomic
