#pragma once
// Tests at the fixed places in /tmp (the desktop application's /tmp/vimo-ipc) run with a /tmp
// of their own where they may, so nobody else on the machine sees what they make there.
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>

namespace vimo::testing {

// Moves this process into a private mount namespace with a tmpfs on /tmp. Returns false, and
// leaves the real /tmp, when the system does not allow it or when the test's own programs
// live under /tmp (a fresh /tmp would hide them); callers then hold the shared-/tmp lock.
inline bool private_tmp() {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  if (self.rfind("/tmp/", 0) == 0) return false;
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
}

}  // namespace vimo::testing
