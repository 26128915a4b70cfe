#include "vimo/io.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "vimo/deadline.hpp"

namespace vimo::io {

Syscalls& syscalls() {
  static Syscalls calls{::write, ::fsync, ::renameat};
  return calls;
}

void ignore_write_signals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

namespace {

IoError timed_out() { return IoError(IoKind::TimedOut, "timed out", ETIMEDOUT); }

// The one write loop: EINTR retried, short writes continued, a write of 0 bytes failed. With a
// deadline, each step waits for the descriptor to take bytes, and EAGAIN waits again.
template <typename Step>
void write_loop(int fd, std::string_view bytes, const Deadline* deadline, Step step) {
  while (!bytes.empty()) {
    if (deadline) wait_ready(fd, POLLOUT, *deadline);
    const size_t chunk = bytes.size() < size_t{INT_MAX} ? bytes.size() : size_t{INT_MAX};
    const ssize_t n = step(bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      throw IoError::os(errno);
    }
    if (n == 0) throw IoError(IoKind::WriteZero, std::string(kWriteZeroText));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void wait_ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    const int left = deadline.poll_timeout();
    if (left == 0) throw timed_out();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, left);
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw IoError::os(errno);
  }
}

void write_all(int fd, std::string_view bytes) {
  write_loop(fd, bytes, nullptr, [fd](const char* data, size_t len) { return syscalls().write(fd, data, len); });
}

void send_all(int fd, std::string_view bytes, const Deadline* deadline) {
  const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
  write_loop(fd, bytes, deadline, [fd, flags](const char* data, size_t len) { return ::send(fd, data, len, flags); });
}

void receive_exact(int fd, char* data, size_t len, const Deadline* deadline) {
  while (len > 0) {
    if (deadline) wait_ready(fd, POLLIN, *deadline);
    const ssize_t n = ::recv(fd, data, len, deadline ? MSG_DONTWAIT : 0);
    if (n < 0) {
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      throw IoError::os(errno);
    }
    if (n == 0) throw IoError(IoKind::UnexpectedEof, std::string(kUnexpectedEofText));
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  const Deadline bound{deadline};
  write_loop(fd, bytes, &bound, [fd](const char* data, size_t len) { return syscalls().write(fd, data, len); });
}

size_t write_shared_until(int fd, std::string_view bytes, const Deadline& deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw IoError::os(errno);
  const bool toggle = (flags & O_NONBLOCK) == 0;
  size_t written = 0;
  try {
    write_loop(fd, bytes, &deadline, [&](const char* data, size_t len) {
      if (toggle && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return ssize_t(-1);
      const ssize_t n = syscalls().write(fd, data, len);
      const int saved = errno;
      if (toggle) ::fcntl(fd, F_SETFL, flags);
      errno = saved;
      if (n > 0) written += size_t(n);
      return n;
    });
  } catch (const IoError& e) {
    if (e.kind() != IoKind::TimedOut) throw;
  }
  return written;
}

namespace {

IoError larger_than(size_t limit) {
  const bool mib = limit % (size_t{1} << 20) == 0;
  return IoError(0, "file is larger than " + std::to_string(mib ? limit >> 20 : limit) + (mib ? " MiB" : " bytes"));
}

}  // namespace

std::string read_all(int fd, size_t limit) {
  // A regular file tells its size: one over the bound is refused before a byte is read, so
  // the refusal costs the same whatever the size. The bound on what is read stays, for what
  // grows meanwhile and for files whose size says nothing (pipes, /proc).
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > limit) throw larger_than(limit);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::os(errno);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > limit) throw larger_than(limit);
    out.append(buf, static_cast<size_t>(n));
  }
}

namespace {

IoError not_regular() { return IoError(0, "not a regular file"); }

void require_regular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw IoError::os(errno);
  if (S_ISDIR(st.st_mode)) throw IoError::os(EISDIR);
  if (!S_ISREG(st.st_mode)) throw not_regular();
}

// Opens for writing without waiting (a FIFO's reader, a device) and keeps only a regular
// file; the descriptor is made blocking again, which a regular file does not notice.
UniqueFd open_regular_for_writing(int dir_fd, const char* path, int flags, mode_t mode, int access = O_WRONLY) {
  UniqueFd fd(::openat(dir_fd, path, flags | access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) {
    const int err = errno;
    // A FIFO without a reader, or a socket, refuses a non-blocking writer with ENXIO.
    struct stat st {};
    const int at = (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0;
    if (err == ENXIO && ::fstatat(dir_fd, path, &st, at) == 0 && !S_ISREG(st.st_mode)) throw not_regular();
    throw IoError::os(err);
  }
  require_regular(fd.get());
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) throw IoError::os(errno);
  return fd;
}

}  // namespace

UniqueFd open_for_reading(const std::filesystem::path& path, const ReadOptions& options, int dir_fd) {
  int flags = O_RDONLY | O_CLOEXEC;
  // O_NONBLOCK keeps the open itself from waiting for a FIFO's writer.
  if (options.regular_only) flags |= O_NONBLOCK;
  if (options.no_follow) flags |= O_NOFOLLOW;
  UniqueFd fd(::openat(dir_fd, path.c_str(), flags));
  if (!fd) throw IoError::os(errno);
  if (options.regular_only) require_regular(fd.get());
  return fd;
}

std::string read_file(const std::filesystem::path& path, const ReadOptions& options, int dir_fd) {
  return read_all(open_for_reading(path, options, dir_fd).get(), options.limit);
}

UniqueFd open_for_append(const std::filesystem::path& path, const AppendOptions& options, int dir_fd) {
  return open_regular_for_writing(dir_fd, path.c_str(), O_APPEND | (options.create ? O_CREAT : 0), options.mode);
}

namespace {

// True when the file is empty or its last byte is a line feed; false when that cannot be
// told, as a line feed too many only makes a blank line, which line readers skip.
bool ends_a_line(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_size == 0) return true;
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 && last == '\n';
}

}  // namespace

void append_to_file(const std::filesystem::path& path, std::string_view text, const AppendOptions& options,
                    int dir_fd) {
  const int flags = O_APPEND | (options.create ? O_CREAT : 0);
  UniqueFd fd;
  try {
    // Read access to see the last byte; a file this user may only write is still appended to.
    fd = open_regular_for_writing(dir_fd, path.c_str(), flags, options.mode, O_RDWR);
  } catch (const IoError& e) {
    if (e.code() != EACCES) throw;
    fd = open_regular_for_writing(dir_fd, path.c_str(), flags, options.mode);
  }
  if (!text.empty()) {
    // After a writer that failed part-way (a full disk) the file ends inside a line; the
    // line feed goes in the same write as the text, so no other writer comes between.
    if (text.front() != '\n' && !ends_a_line(fd.get())) {
      std::string on_own_line;
      on_own_line.reserve(text.size() + 1);
      on_own_line += '\n';
      on_own_line += text;
      write_all(fd.get(), on_own_line);
    } else {
      write_all(fd.get(), text);
    }
  }
  // A file system that reports a failed write only at close (NFS, a quota) fails here.
  if (::close(fd.release()) != 0 && errno != EINTR) throw IoError::os(errno);
}

UniqueFd open_directory(const std::filesystem::path& path, bool no_follow) {
  const int flags = O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | flags));
  // A directory we may write in but not list is still a base for *at calls; it is not flushed.
  if (!fd && errno == EACCES) fd.reset(::open(path.c_str(), O_PATH | flags));
  if (!fd) throw IoError::os(errno);
  return fd;
}

void sync(int fd) {
  while (syscalls().fsync(fd) != 0) {
    if (errno != EINTR) throw IoError::os(errno);
  }
}

namespace {

bool same_file(int fd, int dir_fd, const std::string& name) {
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The lock adds no failure of its own: where locks are not supported the write goes on
// without one.
UniqueFd open_temp(int dir_fd, const std::string& temp, mode_t mode, Create create, bool locked) {
  const int flags = O_CREAT | O_NOFOLLOW | (create == Create::Exclusive ? O_EXCL : 0) |
                    (locked || create == Create::Exclusive ? 0 : O_TRUNC);
  for (;;) {
    UniqueFd fd = open_regular_for_writing(dir_fd, temp.c_str(), flags, mode);
    if (!locked) return fd;
    int status;
    do {
      status = ::flock(fd.get(), LOCK_EX);
    } while (status != 0 && errno == EINTR);
    if (status != 0 || same_file(fd.get(), dir_fd, temp)) {
      // Emptied only under the lock: the writer before may still be writing it.
      if (::ftruncate(fd.get(), 0) != 0) throw IoError::os(errno);
      return fd;
    }
  }
}

}  // namespace

AtomicFile::AtomicFile(int dir_fd, std::string name, mode_t mode, Create create, bool locked, std::string temp_name)
    : dir_fd_(dir_fd),
      name_(std::move(name)),
      temp_name_(temp_name.empty() ? "." + name_ + ".tmp" : std::move(temp_name)),
      locked_(locked) {
  try {
    fd_ = open_temp(dir_fd_, temp_name_, mode, create, locked_);
  } catch (const IoError& e) {
    throw AtomicError(e, false);
  }
}

AtomicFile::~AtomicFile() {
  // A write that did not go through leaves no temporary behind. A locked one goes while its
  // lock is still held: a writer waiting for it finds the name gone and opens it afresh.
  if (!committed_ && fd_) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
}

void AtomicFile::commit(std::string_view data) {
  try {
    write_all(fd_.get(), data);
    sync(fd_.get());
  } catch (const IoError& e) {
    throw AtomicError(e, false);
  }
  try {
    if (syscalls().renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) throw IoError::os(errno);
    committed_ = true;
    const UniqueFd cwd = dir_fd_ == AT_FDCWD ? open_directory(".") : UniqueFd();
    const int dir = cwd ? cwd.get() : dir_fd_;
    if ((::fcntl(dir, F_GETFL) & O_PATH) == 0) sync(dir);
  } catch (const IoError& e) {
    throw AtomicError(e, true);
  }
}

void write_atomic(int dir_fd, const std::string& name, std::string_view data, mode_t mode, Create create) {
  AtomicFile(dir_fd, name, mode, create).commit(data);
}

}  // namespace vimo::io
