/*
 * Reads a file in 64 KiB blocks until end of file and reports failure as an errno value instead of
 * throwing.
 */
#include "vimo/settings/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vimo::settings::detail {

int read_whole_file(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[65536];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved before close, which may change errno; out keeps the bytes read so far.
      err = errno;
      break;
    }
  }
  ::close(fd);
  return err;
}

}  // namespace vimo::settings::detail
