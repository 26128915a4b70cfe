#include "heap.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <mutex>

namespace vimo::runtime::daemon::heap {

namespace {
std::mutex trims_mutex;
bool trims_ended = false;  // under trims_mutex
}  // namespace

bool is_glibcs() {
  // glibc's malloc is its __libc_malloc; an allocator put in its place defines malloc apart.
  static const bool glibcs = [] {
    void* const used = ::dlsym(RTLD_DEFAULT, "malloc");
    return used != nullptr && used == ::dlsym(RTLD_DEFAULT, "__libc_malloc");
  }();
  return glibcs;
}

void tune(int option, int value) {
  if (is_glibcs()) ::mallopt(option, value);
}

void trim() {
  if (!is_glibcs()) return;
  std::lock_guard lock(trims_mutex);
  if (!trims_ended) ::malloc_trim(0);
}

void end_trims() {
  std::lock_guard lock(trims_mutex);
  trims_ended = true;
}

}  // namespace vimo::runtime::daemon::heap
