#pragma once
// Writes that fail part-way, for real: a disk that fills up (a tmpfs of a few kilobytes in a
// mount namespace of a child process's own, so nobody else sees it) and a file size limit.
// The failing code runs in a forked child, whose text the test then checks; the child uses no
// test assertions.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vimo::testing {

// Runs `body` in a forked child and returns the text it returns (or "exception: " and what
// an exception said). The child ends without running anything of the parent's.
inline std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    try {
      text = body();
    } catch (const std::exception& e) {
      text = std::string("exception: ") + e.what();
    }
    for (size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "the child failed: " + out;
  return out;
}

// A tmpfs at a directory, seen only by the process that mounted it (inside in_child).
class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` (whole pages) at `dir`, which must exist; false when this process
  // may not make a mount namespace (not root).
  bool mount(const std::filesystem::path& dir, size_t bytes) {
    dir_ = dir;
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", dir.c_str(), "tmpfs", 0, size_option(bytes).c_str()) == 0;
  }
  // Gives the disk `bytes` in all; what is on it stays.
  bool resize(size_t bytes) {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, size_option(bytes).c_str()) == 0;
  }

 private:
  static std::string size_option(size_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0700"; }
  std::filesystem::path dir_;
};

// The text of a body run on a tmpfs of `bytes` at `dir` (created when missing), in a child;
// none when mount namespaces are not allowed here.
inline std::optional<std::string> on_small_disk(const std::filesystem::path& dir, size_t bytes,
                                                const std::function<std::string(SmallDisk&)>& body) {
  static const std::string kNotAllowed = "\x01no mount namespace";
  std::filesystem::create_directories(dir);
  std::string text = in_child([&] {
    SmallDisk disk;
    return disk.mount(dir, bytes) ? body(disk) : kNotAllowed;
  });
  if (text == kNotAllowed) return std::nullopt;
  return text;
}

// Limits the size of any file this process writes to `bytes` (RLIM_INFINITY: as far as the
// hard limit lets it): a write that would pass it writes up to it, the next fails with EFBIG
// (the signal it would raise is ignored). For use inside in_child.
inline bool limit_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = std::min(bytes, limit.rlim_max);
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// For a program a test starts (RunOptions::in_child): a file-size limit of `bytes`, with SIGXFSZ
// at its default action, which ends the program unless it ignores the signal itself.
inline void limit_program_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_DFL);
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return;
  limit.rlim_cur = std::min(bytes, limit.rlim_max);
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace vimo::testing
