#pragma once
// The pseudo-terminal layer: opens a PTY pair, starts a program on its slave side as the
// leader of a new session, and hands out the master's reader, writer and the child.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vimo/io.hpp"

namespace vimo::core::pty {

using Fd = io::UniqueFd;

// Reads the program's output from the master side.
class Reader {
 public:
  explicit Reader(Fd fd) : fd_(std::move(fd)) {}
  // Reads up to `size` bytes, waiting for them. Returns the count, 0 at the end of output
  // (a Linux master reports EIO once the slave is closed), or -1 with errno set (EINTR included).
  long read(unsigned char* buffer, size_t size);
  // Reads up to `size` bytes that are there already, without waiting: the count, or 0 when
  // none are (the end of output and errors included: the next read() reports them).
  size_t read_ready(unsigned char* buffer, size_t size);
  // Reads as read() does, then adds what is there already until `size` bytes are held: a
  // terminal hands over at most about 4 KiB a read, so a burst would otherwise come in pieces.
  long read_filling(unsigned char* buffer, size_t size);

 private:
  Fd fd_;
};

// Writes terminal input to the master side.
class Writer {
 public:
  explicit Writer(Fd fd) : fd_(std::move(fd)) {}
  // On release the terminal gets a newline and its end-of-file character, so a shell reading it ends.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes every byte by `deadline`, however the program takes them; fails with "timed out"
  // at the deadline (the bytes written by then stay written).
  void write_all_until(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
  // Writes what the terminal takes now, without waiting: the count written, 0 when it takes
  // nothing. Throws IoError on a failure.
  size_t write_ready(std::string_view bytes);
  // The non-blocking descriptor, for callers that wait for room themselves.
  int fd() const { return fd_.get(); }
  // The PTY keeps no user-space buffer, so there is nothing to push out.
  void flush() {}

 private:
  Fd fd_;
};

// The started program. Waiting and ending share one reaped state, so a reaped pid is never signalled.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }

  // Blocks until the program exits (without holding the lock, so kill() still reaches it),
  // then reaps it. The exit status, or 1 for a program ended by a signal; none when waiting fails.
  std::optional<int> wait();
  // SIGHUP, then up to 5 checks 50 ms apart, then SIGKILL. Does nothing once reaped.
  void kill();
  // The steps of kill() for callers that wait between them without blocking: SIGHUP, the
  // check (true once the program has ended; it is reaped here if need be), SIGKILL. Each does
  // nothing once the program is reaped.
  void hang_up();
  bool ended();
  void force_kill();
  // Sends `signal` to the program's process group (it leads its own). Does nothing once the
  // program is reaped: its pid, and so the group id, may then belong to someone else.
  void signal_group(int signal);
  // The exit code when the program has ended and was reaped (now or earlier).
  std::optional<int> try_wait();

 private:
  std::optional<int> reap_locked(int options);

  pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;
  std::optional<int> exit_code_;
};

// The master side, kept open for the session's life.
class Master {
 public:
  explicit Master(Fd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

struct SpawnedChild {
  std::unique_ptr<Reader> reader;
  std::unique_ptr<Writer> writer;
  std::unique_ptr<Child> child;
  std::unique_ptr<Master> master;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Starts `program` (searched on PATH when it has no "/") with `args` on a new PTY of
// cols x rows. The environment is this process's, then `env` in order; the working directory
// is `cwd` when it names a directory, else HOME. Throws vimo::Error.
SpawnedChild spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::optional<std::string>& cwd, const EnvPairs& env, uint16_t cols,
                   uint16_t rows);

}  // namespace vimo::core::pty
