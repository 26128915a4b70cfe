/*
 * Composes the places of the tree by pure path joining, and walks down to one of them from the
 * root, checking each directory on the way. Each step opens one component relative to the
 * descriptor of the step before, so swapping a parent after its check cannot redirect the walk.
 */
#include "vimo/ipc/paths.hpp"

#include "vimo/settings/shared_place.hpp"

namespace vimo::ipc {

namespace fs = std::filesystem;

IpcPaths IpcPaths::stable() { return IpcPaths{std::string(settings::shared_place::kIpcRoot)}; }

fs::path IpcPaths::registry_file() const { return root / "registry.json"; }

fs::path IpcPaths::session_log(std::string_view session_id) const {
  return root / "sessions" / fs::path(std::string(session_id)) / "log";
}

fs::path IpcPaths::inbox_dir() const { return root / "a2a-inbox"; }

fs::path IpcPaths::message_file(std::string_view message_id) const {
  return inbox_dir() / (std::string(message_id) + ".msg");
}

fs::path IpcPaths::temporary_message_file(std::string_view message_id) const {
  return inbox_dir() / ("." + std::string(message_id) + ".msg.tmp");
}

io::UniqueFd open_tree_directory(const IpcPaths& paths, const fs::path& dir) {
  io::UniqueFd at = settings::shared_place::open_directory(paths.root);
  if (!at) return at;
  const fs::path relative = dir.lexically_relative(paths.root);
  // For root /r, the directory /x gives "../x" and is refused, while /r itself gives ".", which
  // the loop skips.
  if (relative.empty() || *relative.begin() == "..") return {};
  for (const auto& part : relative) {
    if (part == "." || part.empty()) continue;
    at = settings::shared_place::open_directory(part, at.get());
    if (!at) return at;
  }
  return at;
}

bool usable_in_tree(const IpcPaths& paths, const fs::path& path, PlaceKind kind) {
  // Only the parent is opened; the last component may be a file, so it is judged by `kind`.
  const io::UniqueFd parent = open_tree_directory(paths, path.parent_path());
  return parent && settings::shared_place::usable(path.filename(), kind, parent.get());
}

}  // namespace vimo::ipc
