/*
 * Decides by owner and write bits whether a path can be relied on. usable gives a yes or no for a
 * path, while open_directory and open_directory_chain return a descriptor that open_checked has
 * judged itself. The chain walks from "/" and opens each component relative to the one before, so
 * it goes no deeper than the first directory that fails. A refusal is an empty descriptor; failing
 * to make a directory throws instead.
 */
#include "vimo/settings/shared_place.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vimo::settings::shared_place {

namespace {

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

bool private_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Above the place itself: root's sticky shared directory, where only an entry's owner can
// remove or replace it, is as good as a private one.
bool ancestor_dir(const struct stat& st) {
  return private_dir(st) || (S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0);
}

// Opens `name` under `dir_fd` as a directory when the entry (and, for a link, the link itself)
// passes `rule`; empty otherwise.
template <typename Rule>
io::UniqueFd open_checked(int dir_fd, const char* name, Rule rule) {
  struct stat entry {};
  if (::fstatat(dir_fd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISLNK(entry.st_mode) && !trusted_owner(entry.st_uid)) return {};
  io::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory may be enterable but not listable; O_PATH needs no read permission on it, and the
  // descriptor still serves fstat and further *at calls.
  if (!fd && errno == EACCES) fd.reset(::openat(dir_fd, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  // Judges the directory really opened, as the entry seen before may have been replaced in
  // between.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !rule(st)) return {};
  return fd;
}

}  // namespace

bool usable(const std::filesystem::path& path, Kind kind, int dir_fd) {
  struct stat st {};
  if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    if (!trusted_owner(st.st_uid) || ::fstatat(dir_fd, path.c_str(), &st, 0) != 0) return false;
  }
  const bool right_kind = kind == Kind::Any || (kind == Kind::Directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  return right_kind && trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

io::UniqueFd open_directory(const std::filesystem::path& path, int dir_fd) {
  return open_checked(dir_fd, path.c_str(), private_dir);
}

io::UniqueFd open_directory_chain(const std::filesystem::path& path, const std::filesystem::path& place, bool create) {
  if (!path.is_absolute()) return {};
  const std::filesystem::path relative = path.lexically_normal().lexically_relative("/");
  const std::filesystem::path normal_place = place.lexically_normal();
  // Leaves out the leading "/": a place "/a/b" iterates as "/", "a", "b", which gives 2. For a
  // path "/a/b/c", "a" must then pass ancestor_dir, and "b" and "c" private_dir.
  const size_t place_depth = std::distance(normal_place.begin(), normal_place.end()) - 1;
  io::UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t depth = 0;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    ++depth;
    const std::string name = part.string();
    if (create) {
      // The umask trims 0777: with 022 a new directory is 0755, with 002 it is 0775, which
      // private_dir then refuses.
      if (::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) throw io::IoError::os(errno);
      struct stat st {};
      if (::fstatat(at.get(), name.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode)) throw io::IoError::os(ENOTDIR);
    }
    at = depth < place_depth ? open_checked(at.get(), name.c_str(), ancestor_dir)
                             : open_checked(at.get(), name.c_str(), private_dir);
    if (!at) return {};
  }
  return at;
}

}  // namespace vimo::settings::shared_place
