#pragma once
// Descriptor and whole-file I/O: the one owner of a descriptor, the one write loop, the one
// bounded file reader and the one atomic file writer.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "vimo/deadline.hpp"
#include "vimo/error.hpp"

namespace vimo::io {

// A descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// What kind of failure an I/O step had, for callers that react to one (a deadline that passed,
// the end of a stream) without reading its text.
enum class IoKind { InvalidInput, InvalidData, UnexpectedEof, WriteZero, TimedOut, Os };

// A failed I/O step. `code` is the errno, or 0 for a failure of our own (a write that wrote
// nothing, a file that is not regular or too large); the message is the display text.
class IoError : public Error {
 public:
  IoError(IoKind kind, std::string message, int code = 0) : Error(std::move(message)), kind_(kind), code_(code) {}
  // Os with an errno, InvalidData for a failure of our own.
  IoError(int code, std::string message) : IoError(code ? IoKind::Os : IoKind::InvalidData, std::move(message), code) {}
  static IoError os(int errnum) { return IoError(IoKind::Os, Error::os_text(errnum), errnum); }
  IoKind kind() const { return kind_; }
  int code() const { return code_; }

 private:
  IoKind kind_;
  int code_;
};

// Ignores, for the whole process, the signals a failed write raises: SIGPIPE, so a write to a
// pipe or socket whose reader has gone fails with EPIPE, and SIGXFSZ, so a write past the
// file-size limit fails with EFBIG. Each is then reported like any other failed write instead
// of ending the program. Every program calls it at its start; children a program starts must
// get the default dispositions back.
void ignore_write_signals();

// The text of a write that returned 0 bytes.
inline constexpr std::string_view kWriteZeroText = "failed to write whole buffer";
// The text of a stream that ended before the bytes asked for.
inline constexpr std::string_view kUnexpectedEofText = "failed to fill whole buffer";

// Writes every byte: EINTR is retried, short writes are continued, a write of 0 bytes fails
// (WriteZero).
void write_all(int fd, std::string_view bytes);

// Flushes the file's data to disk (EINTR retried), or throws the failure.
void sync(int fd);

// The same loop on a connected stream socket, whose peer going away is an EPIPE error, never
// a SIGPIPE. Without a deadline each send blocks; with one, each waits for readiness first and
// then does not block, and the deadline ends the whole (TimedOut "timed out").
void send_all(int fd, std::string_view bytes, const Deadline* deadline = nullptr);
// Receives exactly `len` bytes from a connected stream socket: the end of the stream first is
// UnexpectedEof "failed to fill whole buffer". The deadline as for send_all.
void receive_exact(int fd, char* data, size_t len, const Deadline* deadline = nullptr);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT): TimedOut "timed out" once the
// deadline has passed or its stop flag is set. A signal that sets no flag never restarts the
// wait. An error or hang-up counts as ready: the next call reports it.
void wait_ready(int fd, short events, const Deadline& deadline);

// For a non-blocking descriptor: writes every byte, waiting while it takes none. Fails with
// "timed out" at `deadline` (the bytes written by then stay written).
void write_all_until(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// For a descriptor other processes share (a terminal): writes until every byte is taken or the
// deadline passes (or its stop flag is set), never blocking in a write, with O_NONBLOCK set only
// around each write call so no sharer finds it set. Returns the bytes written; fewer than all
// only when the bound came first.
size_t write_shared_until(int fd, std::string_view bytes, const Deadline& deadline);

// Whole files are never read past this size.
inline constexpr size_t kMaxFileSize = size_t{64} << 20;

// Reads to the end of `fd`; fails past `limit` bytes, and at once, before reading, for a
// regular file whose size is past them.
std::string read_all(int fd, size_t limit = kMaxFileSize);

struct ReadOptions {
  // Refuse anything that is not a regular file (a FIFO, a device, a directory).
  bool regular_only = true;
  // Refuse a symbolic link at the last component.
  bool no_follow = false;
  size_t limit = kMaxFileSize;
};

// Opens a file for reading, relative to `dir_fd` when the path is relative. The open never
// blocks (O_NONBLOCK), so a FIFO is refused instead of waited on. With `regular_only`, a
// directory fails with EISDIR's text, another non-regular file with "not a regular file".
UniqueFd open_for_reading(const std::filesystem::path& path, const ReadOptions& options = {}, int dir_fd = AT_FDCWD);

// Reads a whole file, opened as open_for_reading does, up to `options.limit` bytes.
std::string read_file(const std::filesystem::path& path, const ReadOptions& options = {}, int dir_fd = AT_FDCWD);

struct AppendOptions {
  // Create a missing file with `mode` (before the umask).
  bool create = false;
  mode_t mode = 0666;
};

// Opens a file for appending, relative to `dir_fd` when the path is relative. Only a regular
// file is taken, and the open never blocks: a directory fails with EISDIR's text, a FIFO, a
// device or a socket with "not a regular file", before anything is written. The descriptor
// that comes back is an ordinary blocking one, fit to hand to a child as its output.
UniqueFd open_for_append(const std::filesystem::path& path, const AppendOptions& options = {}, int dir_fd = AT_FDCWD);

// Appends `text` to a file opened as open_for_append opens it, and closes it. The text
// starts on a line of its own: when it does not begin with a line feed and the file does not
// end in one (a writer failed part-way, or a person edited the file), a line feed goes first,
// in the same write, so the new line is never glued onto a partial one. Failures are
// IoErrors with the system's text, a failed close included.
void append_to_file(const std::filesystem::path& path, std::string_view text, const AppendOptions& options = {},
                    int dir_fd = AT_FDCWD);

// Opens a directory for use as the base of *at calls (and to be flushed, when it may be read).
UniqueFd open_directory(const std::filesystem::path& path, bool no_follow = false);

enum class Create { Exclusive, Replace };

// A file written to ".<name>.tmp" beside its target and renamed over it, so readers see the
// old content or the new, never a part. The temporary is opened with O_NOFOLLOW, without
// blocking, and must be a regular file; its data is flushed to disk before the rename and the
// directory after it.
class AtomicFile {
 public:
  // Exclusive: the temporary must not exist yet. Replace: an existing temporary is emptied.
  // `locked` takes an exclusive flock on the temporary, held until this object goes, so every
  // writer of the target follows the one before it; a writer that waited for a temporary
  // that was renamed meanwhile opens the name again.
  // `temp_name` replaces the usual ".<name>.tmp".
  AtomicFile(int dir_fd, std::string name, mode_t mode, Create create, bool locked = false, std::string temp_name = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Writes, flushes and renames. Failures name the stage through `at_target()`.
  void commit(std::string_view data);

  const std::string& temp_name() const { return temp_name_; }
  // The temporary, for a writer that reserves room in it or writes it in parts before
  // commit({}) flushes and renames it.
  int fd() const { return fd_.get(); }

 private:
  int dir_fd_;
  std::string name_;
  std::string temp_name_;
  bool locked_;
  bool committed_ = false;
  UniqueFd fd_;
};

// An AtomicFile step that failed: on the temporary (open, write, flush) or on the target
// (rename, directory flush).
class AtomicError : public IoError {
 public:
  AtomicError(const IoError& cause, bool at_target) : IoError(cause), at_target_(at_target) {}
  bool at_target() const { return at_target_; }

 private:
  bool at_target_;
};

// Writes `data` as `name` in the directory, in one step.
void write_atomic(int dir_fd, const std::string& name, std::string_view data, mode_t mode, Create create);

// The calls the writers make, replaceable so that tests can inject EINTR, short writes and
// writes of 0 bytes, and see the order of flushes and renames.
struct Syscalls {
  ssize_t (*write)(int, const void*, size_t);
  int (*fsync)(int);
  int (*renameat)(int, const char*, int, const char*);
};
Syscalls& syscalls();

}  // namespace vimo::io
