#include "vimo/settings/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "vimo/io.hpp"
#include "vimo/json.hpp"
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

std::string pretty_text(const json::Value& value) {
  try {
    return json::pretty(value);
  } catch (const json::Value::exception& e) {
    throw AtomicError::json(e.what());
  }
}

// The temporary file, locked until this goes, so writers of the target follow one another.
class LockedTemp {
 public:
  LockedTemp(const std::string& dir, const fs::path& file, const std::optional<std::string>& file_name)
      : temp_(temp_path_in(dir, file_name)), dir_(open_dir()), file_(open_file(file, file_name)) {}

  // Writes and flushes the text, then renames it over the target.
  void replace(const fs::path& file, std::string_view text) {
    try {
      file_.commit(text);
    } catch (const io::AtomicError& e) {
      throw AtomicError::io(e.at_target() ? file : temp_, e.message());
    }
  }

 private:
  io::UniqueFd open_dir() {
    try {
      return io::open_directory(temp_.has_parent_path() ? temp_.parent_path() : fs::path("."));
    } catch (const io::IoError& e) {
      throw AtomicError::io(temp_, e.message());
    }
  }
  // A path that ends in "." or ".." keeps that name as the target, which the rename refuses.
  io::AtomicFile open_file(const fs::path& file, const std::optional<std::string>& file_name) {
    try {
      return io::AtomicFile(dir_.get(), file_name ? *file_name : file.filename().string(), 0666,
                            io::Create::Replace, true, temp_.filename().string());
    } catch (const io::IoError& e) {
      throw AtomicError::io(temp_, e.message());
    }
  }

  fs::path temp_;
  io::UniqueFd dir_;
  io::AtomicFile file_;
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
  try {
    bytes = io::read_file(file);
  } catch (const io::IoError& e) {
    if (e.code() == ENOENT) return std::nullopt;
    throw AtomicError::io(file, e.message());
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
  LockedTemp(dir, file, split.file_name).replace(file, text);
}

void update_json_atomic(const fs::path& file, const Change& change) {
  const Split split = split_path(file.native());
  const std::string dir = split.parent ? *split.parent : std::string(".");
  ensure_dir(dir);
  // The read happens under the writers' lock, so an update made meanwhile is never lost.
  LockedTemp locked(dir, file, split.file_name);
  const std::string text = pretty_text(change(read_json(file)));
  locked.replace(file, text);
}

}  // namespace vimo::settings::atomic
