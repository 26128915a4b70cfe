#pragma once
// Replaces the write, flush and rename calls of the base I/O while it lives: writes follow a
// script of results (EINTR, short counts, 0), and every call is logged in order, so a test
// sees that data is flushed before the rename and the directory after it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "vimo/io.hpp"

namespace vimo::testing {

class ScriptedSyscalls {
 public:
  ScriptedSyscalls() : saved_(io::syscalls()) {
    current() = this;
    io::syscalls() = {fake_write, fake_fsync, fake_renameat};
  }
  ~ScriptedSyscalls() {
    io::syscalls() = saved_;
    current() = nullptr;
  }
  ScriptedSyscalls(const ScriptedSyscalls&) = delete;
  ScriptedSyscalls& operator=(const ScriptedSyscalls&) = delete;

  // Results of the next writes: -errno, 0, or the count to take (at most the size asked).
  std::deque<long> write_results;
  // "write", "fsync file", "fsync dir", "rename <from> <to>".
  std::vector<std::string> calls;
  // The errno a directory flush fails with, 0 for none.
  int fail_fsync_on_dir = 0;

 private:
  static ScriptedSyscalls*& current() {
    static ScriptedSyscalls* self = nullptr;
    return self;
  }
  static ssize_t fake_write(int fd, const void* data, size_t size) {
    ScriptedSyscalls& s = *current();
    long r = static_cast<long>(size);
    if (!s.write_results.empty()) {
      r = s.write_results.front();
      s.write_results.pop_front();
    }
    s.calls.push_back("write");
    if (r <= 0) {
      errno = int(-r);
      return r == 0 ? 0 : -1;
    }
    return ::write(fd, data, std::min(size, size_t(r)));
  }
  static int fake_fsync(int fd) {
    ScriptedSyscalls& s = *current();
    struct stat st {};
    ::fstat(fd, &st);
    s.calls.push_back(S_ISDIR(st.st_mode) ? "fsync dir" : "fsync file");
    if (S_ISDIR(st.st_mode) && s.fail_fsync_on_dir) {
      errno = s.fail_fsync_on_dir;
      return -1;
    }
    return ::fsync(fd);
  }
  static int fake_renameat(int a, const char* from, int b, const char* to) {
    current()->calls.push_back(std::string("rename ") + from + " " + to);
    return ::renameat(a, from, b, to);
  }

  io::Syscalls saved_;
};

}  // namespace vimo::testing
