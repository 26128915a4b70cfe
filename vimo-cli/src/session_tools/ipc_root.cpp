#include "session_tools/ipc_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vimo::session_tools {

namespace fs = std::filesystem;

namespace {

bool owned_here(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

bool trusted(const struct stat& st) { return owned_here(st) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

std::optional<fs::path> link_target(const fs::path& link) {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return fs::path(std::string(buf.data(), static_cast<size_t>(n)));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

bool ipc_root_usable(const fs::path& root) {
  if (root.empty() || has_nul(root)) return false;
  struct stat link {};
  if (::lstat(root.c_str(), &link) != 0) return false;
  if (S_ISLNK(link.st_mode) && !owned_here(link)) return false;
  struct stat target {};
  return ::stat(root.c_str(), &target) == 0 && trusted(target);
}

std::optional<fs::path> ipc_write_root(const fs::path& root) {
  if (root.empty() || has_nul(root)) return std::nullopt;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    if (!owned_here(st)) return std::nullopt;
    const auto target = link_target(root);
    // An unreadable link stays the root; the next steps then fail on it.
    if (!target) return root;
    const fs::path resolved = target->is_absolute() ? *target : root.parent_path() / *target;
    // One level only: a target that is itself a link, or a directory others may write, is
    // not ours to write into. A missing target is created by the caller.
    struct stat at {};
    if (::lstat(resolved.c_str(), &at) == 0) {
      if (S_ISLNK(at.st_mode) || (S_ISDIR(at.st_mode) && !trusted(at))) return std::nullopt;
    }
    return resolved;
  }
  if (!S_ISDIR(st.st_mode) || !trusted(st)) return std::nullopt;
  return root;
}

bool trusted_directory(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && trusted(st);
}

}  // namespace vimo::session_tools
