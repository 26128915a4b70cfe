/*
 * Turns typed text into an absolute path or a project. expand_path picks the base from the first
 * characters: the root, the current directory or HOME. resolve_project_ref asks the database
 * first, and expands the reference only when that yields neither a match nor an active project.
 * Paths are joined without looking them up, so a result may not exist and may still contain "..".
 */
#include "project_ref.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "vimo/error.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

namespace fs = std::filesystem;

namespace {

// macOS home folders, matched case-insensitively on the first component of a relative path.
constexpr std::array<std::string_view, 8> kHomeFolders{"Applications", "Desktop", "Documents", "Downloads",
                                                       "Library",      "Movies",  "Music",     "Pictures"};

fs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (!home) throw Error("HOME is not set");
  return fs::path(home);
}

fs::path current_dir() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return fs::path(buf.c_str());
    // ERANGE means the buffer was too small, and it doubles from 4096 to 8192 and on; another
    // error, such as a removed directory, is thrown.
    if (errno != ERANGE) throw Error::os(errno);
    buf.resize(buf.size() * 2);
  }
}

// Components as a path parser yields them: empty and "." components dropped, ".." kept.
std::vector<std::string_view> components(std::string_view text) {
  // "a//./b/../c" gives "a", "b", "..", "c". The views point into `text` and must not outlive it.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

std::optional<std::string_view> home_folder(std::string_view component) {
  const std::string lower = text::ascii_lower(text::lossy_utf8(component));
  for (const std::string_view folder : kHomeFolders)
    if (text::ascii_lower(folder) == lower) return folder;
  // No match leaves the caller to use the text as typed.
  return std::nullopt;
}

// "documents//a" becomes Documents/a under HOME, while "src/x" is appended as typed. The text must
// not start with "/", since joining an absolute path would replace HOME; expand_path handles that
// case earlier.
fs::path home_relative(std::string_view text) {
  const auto parts = components(text);
  const auto folder = parts.empty() ? std::nullopt : home_folder(parts.front());
  if (!folder) return home_dir() / fs::path(text);
  fs::path path = home_dir() / fs::path(*folder);
  for (size_t i = 1; i < parts.size(); ++i) path /= fs::path(parts[i]);
  return path;
}

}  // namespace

std::string displayed_path(const fs::path& path) { return text::lossy_utf8(path.native()); }

fs::path expand_path(std::string_view raw) {
  const std::string_view text = text::trim(raw);
  if (text.empty()) throw Error("empty path");
  if (text == "~") return home_dir();
  if (text.starts_with("~/")) return home_dir() / fs::path(text.substr(2));
  if (text.starts_with("/")) return fs::path(text);
  if (text == ".") return current_dir();
  if (text.starts_with("./")) return current_dir() / fs::path(text.substr(2));
  if (text == ".." || text.starts_with("../")) return current_dir() / fs::path(text);
  // Names that merely begin with a dot or tilde, such as ".config" or "~x/y", also end up here,
  // under HOME.
  return home_relative(text);
}

ProjectRef resolve_project_ref(RuntimeState& state, const std::optional<std::string>& reference) {
  const auto found = state.with_db([&](db::RuntimeDb& db) -> std::optional<db::ProjectRecord> {
    if (reference) {
      if (auto project = db.resolve_project(*reference)) return project;
    }
    return db.active_project();
  });
  if (found) return ProjectRef{found->id, found->root};
  if (!reference) return ProjectRef{};
  // The missing id marks the path as unregistered.
  return ProjectRef{std::nullopt, displayed_path(expand_path(*reference))};
}

}  // namespace vimo::runtime::daemon
