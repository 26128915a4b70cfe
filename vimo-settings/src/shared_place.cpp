#include "vimo/settings/shared_place.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vimo::settings::shared_place {

namespace {

bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

}  // namespace

bool usable(const std::filesystem::path& path, Kind kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    if (!trusted_owner(st.st_uid) || ::stat(path.c_str(), &st) != 0) return false;
  }
  const bool right_kind = kind == Kind::Any || (kind == Kind::Directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  return right_kind && trusted_owner(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace vimo::settings::shared_place
