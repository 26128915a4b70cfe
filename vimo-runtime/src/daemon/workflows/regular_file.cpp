// Whole-file reads that never block on a FIFO or a device.
#include "workflows/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vimo/error.hpp"

namespace vimo::runtime::daemon::workflows {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw Error::os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw Error::os(errno);
  if (!S_ISREG(st.st_mode)) throw Error(S_ISDIR(st.st_mode) ? Error::os(EISDIR).message() : "not a regular file");
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::os(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vimo::runtime::daemon::workflows
