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

bool same_file(int fd, const fs::path& path) {
  struct stat held, named;
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens the temporary file, emptied, under an exclusive lock held until the caller closes it
// after the rename: every writer of the target shares the temporary name, so two writers
// never mix their bytes. A writer that waited for the lock may find that the file it holds
// was renamed over the target meanwhile; it then opens the name again. The lock adds no
// failure of its own: where locks are not supported the write goes on without one.
int open_locked_temp(const fs::path& temp) {
  for (;;) {
    // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw AtomicError::io(temp, errno);
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 || same_file(fd, temp)) {
      if (::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        throw AtomicError::io(temp, err);
      }
      return fd;
    }
    ::close(fd);
  }
}

void write_temp(int fd, const fs::path& temp, std::string_view bytes) {
  write_all(fd, temp, bytes);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw AtomicError::io(temp, errno);
  }
}

std::string pretty_text(const json::Value& value) {
  try {
    return json::pretty(value);
  } catch (const nlohmann::json::exception& e) {
    throw AtomicError::json(e.what());
  }
}

// The temporary file opened by open_locked_temp; closing it, after the rename, releases the
// writers' lock.
class LockedTemp {
 public:
  explicit LockedTemp(const fs::path& temp) : temp_(temp), fd_(open_locked_temp(temp)) {}
  ~LockedTemp() { ::close(fd_); }
  LockedTemp(const LockedTemp&) = delete;
  LockedTemp& operator=(const LockedTemp&) = delete;

  // Writes and flushes the text, then renames it over the target.
  void replace(const fs::path& file, std::string_view text) {
    write_temp(fd_, temp_, text);
    if (::rename(temp_.c_str(), file.c_str()) != 0) throw AtomicError::io(file, errno);
  }

 private:
  fs::path temp_;
  int fd_;
};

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
  const std::string text = pretty_text(value);
  const fs::path temp = temp_path_in(dir, split.file_name);
  LockedTemp(temp).replace(file, text);
}

void update_json_atomic(const fs::path& file, const Change& change) {
  const Split split = split_path(file.native());
  const std::string dir = split.parent ? *split.parent : std::string(".");
  ensure_dir(dir);
  const fs::path temp = temp_path_in(dir, split.file_name);
  // The read happens under the writers' lock, so an update made meanwhile is never lost.
  LockedTemp locked(temp);
  const std::string text = pretty_text(change(read_json(file)));
  locked.replace(file, text);
}

}  // namespace vimo::settings::atomic
