#include "session_tools/spawn_request_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "vimo/error.hpp"

namespace vimo::session_tools {

namespace fs = std::filesystem;

namespace {

// Empty, or the text of the failure.
std::string write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os_text(errno);
    }
    if (n == 0) return "failed to write whole buffer";
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string sync_to_disk(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Error::os_text(errno);
  }
  return {};
}

}  // namespace

void write_spawn_request(const fs::path& dir, const std::string& id, std::string_view text) {
  const fs::path temp = dir / ("." + id + ".spawn.tmp");
  const fs::path final_path = dir / (id + ".spawn");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::os(errno);
  std::string failure = write_all(fd, text);
  if (failure.empty()) failure = sync_to_disk(fd);
  if (failure.empty() && ::rename(temp.c_str(), final_path.c_str()) != 0) failure = Error::os_text(errno);
  ::close(fd);
  if (!failure.empty()) {
    ::unlink(temp.c_str());
    throw Error(failure);
  }
}

}  // namespace vimo::session_tools
