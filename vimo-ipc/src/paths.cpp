#include "vimo/ipc/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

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

namespace {

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

}  // namespace

bool usable_place(const fs::path& path, PlaceKind kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    if (!trusted_owner(st.st_uid) || ::stat(path.c_str(), &st) != 0) return false;
  }
  const bool right_kind = kind == PlaceKind::Any ||
                          (kind == PlaceKind::Directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  return right_kind && trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool usable_in_tree(const IpcPaths& paths, const fs::path& path, PlaceKind kind) {
  if (!usable_place(paths.root, PlaceKind::Directory)) return false;
  const fs::path relative = path.lexically_relative(paths.root);
  if (relative.empty() || *relative.begin() == "..") return false;
  fs::path at = paths.root;
  auto it = relative.begin();
  for (auto next = std::next(it); next != relative.end(); it = next++) {
    at /= *it;
    if (!usable_place(at, PlaceKind::Directory)) return false;
  }
  return usable_place(path, kind);
}

}  // namespace vimo::ipc
