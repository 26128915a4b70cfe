#include "vimo/ipc/paths.hpp"

#include "vimo/settings/shared_place.hpp"

namespace vimo::ipc {

namespace fs = std::filesystem;

IpcPaths IpcPaths::stable() { return IpcPaths{"/tmp/vimo-ipc"}; }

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

bool usable_in_tree(const IpcPaths& paths, const fs::path& path, PlaceKind kind) {
  if (!settings::shared_place::usable(paths.root, PlaceKind::Directory)) return false;
  const fs::path relative = path.lexically_relative(paths.root);
  if (relative.empty() || *relative.begin() == "..") return false;
  fs::path at = paths.root;
  auto it = relative.begin();
  for (auto next = std::next(it); next != relative.end(); it = next++) {
    at /= *it;
    if (!settings::shared_place::usable(at, PlaceKind::Directory)) return false;
  }
  return settings::shared_place::usable(path, kind);
}

}  // namespace vimo::ipc
