/*
 * Decides whether a path may serve as the IPC root and, for writing, which directory stands behind
 * it. Both functions leave the trust test to shared_place; ipc_write_root() also resolves one
 * symbolic link, checking its owner before reading its target.
 */
#include "session_tools/ipc_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vimo/settings/shared_place.hpp"

namespace vimo::cli::session_tools {

namespace fs = std::filesystem;
namespace shared_place = settings::shared_place;

namespace {

bool owned_here(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

std::optional<fs::path> link_target(const fs::path& link) {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without an error, so a result that fills the buffer may be
    // incomplete: it is read again with twice the room, 4096 bytes, then 8192.
    if (static_cast<size_t>(n) < buf.size()) return fs::path(std::string(buf.data(), static_cast<size_t>(n)));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

bool ipc_root_usable(const fs::path& root) {
  return !root.empty() && shared_place::usable(root, shared_place::Kind::Any);
}

std::optional<fs::path> ipc_write_root(const fs::path& root) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and hide whose link it is.
  if (root.empty() || ::lstat(root.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISLNK(st.st_mode)) {
    if (!shared_place::usable(root, shared_place::Kind::Directory)) return std::nullopt;
    return root;
  }
  if (!owned_here(st)) return std::nullopt;
  const auto target = link_target(root);
  // An unreadable link stays the root; the checks after creating the directory then refuse it.
  if (!target) return root;
  // With /tmp/vimo-ipc linking to "run/ipc", this gives /tmp/run/ipc.
  const fs::path resolved = target->is_absolute() ? *target : root.parent_path() / *target;
  struct stat at {};
  if (::lstat(resolved.c_str(), &at) == 0 && !S_ISREG(at.st_mode) &&
      !shared_place::usable(resolved, shared_place::Kind::Directory))
    return std::nullopt;
  return resolved;
}

}  // namespace vimo::cli::session_tools
