#pragma once
// The pseudo-terminal layer: opens a PTY pair, starts a program on its slave side as the
// leader of a new session, and hands out the master's reader, writer and the child.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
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
  // Waits up to `limit` for output (or its end, or an error): false when none came in time or
  // a signal cut the wait short.
  bool wait_readable(std::chrono::milliseconds limit);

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

// When a process started: the boot it started in and the clock ticks from that boot to its
// start. A pid may be taken again by another process; a pid with its start may not.
struct ProcessStart {
  std::string boot_id;
  uint64_t ticks = 0;
  bool operator==(const ProcessStart&) const = default;
};
// This boot's id; none when the system does not say.
std::optional<std::string> boot_id();
// The start of process `pid`, a zombie included; none when it has gone (or the boot is unknown).
std::optional<ProcessStart> process_start(pid_t pid);

// The started program. Waiting and ending share one reaped state, so a reaped pid is never signalled.
class Child {
 public:
  explicit Child(pid_t pid, std::optional<ProcessStart> start = std::nullopt) : pid_(pid), start_(std::move(start)) {}
  pid_t pid() const { return pid_; }
  // When it started, read before anything could reap it.
  const std::optional<ProcessStart>& start() const { return start_; }

  // Blocks until the program exits (without holding the lock, so a stop still reaches it),
  // then reaps it. The exit status, or 1 for a program ended by a signal; none when waiting fails.
  std::optional<int> wait();
  // Sends SIGKILL to the program's whole process group and returns at once: no escalation
  // waits in place (its caller may be an event loop). wait() then reaps the program.
  void kill();
  // True once the program has ended; it is reaped here if need be.
  bool ended();
  // The exit code when the program has ended and was reaped (now or earlier).
  std::optional<int> try_wait();

 private:
  std::optional<int> reap_locked(int options);

  pid_t pid_;
  std::optional<ProcessStart> start_;
  std::mutex mutex_;
  bool reaped_ = false;
  std::optional<int> exit_code_;
};

// The one way a program's process group is ended, whoever ends it: `signal` (SIGTERM for 0)
// and SIGHUP to the whole group; up to five checks 50 ms apart; SIGKILL to the group; then
// checks 10 ms apart, for a second at most, until no member of the group is left. A hard stop
// (signal 9) sends SIGKILL at once. The group is signalled by its id for as long as any member
// lives, whether or not the leader has been reaped: while a member lives, the id is nobody
// else's. The caller takes the steps and waits between them as it can (in place, or on a timer
// of an event loop).
class GroupStop {
 public:
  static constexpr int kChecks = 5;
  static constexpr std::chrono::milliseconds kCheckInterval{50};
  static constexpr int kEndChecks = 100;
  static constexpr std::chrono::milliseconds kEndInterval{10};

  // `leader_ended` tells whether the group's leader has ended (reaping it when it is ours).
  // With `whole_group` false only the leader is signalled (it leads no group of its own).
  GroupStop(pid_t leader, std::function<bool()> leader_ended, bool whole_group = true);

  // The next step: nullopt once the group has ended (or a second after SIGKILL, for a member
  // the kernel cannot end yet); else how long to wait before calling it again.
  std::optional<std::chrono::milliseconds> step(int signal);
  // Takes every step, waiting in place between them.
  void run(int signal);
  // True once the leader has ended and no member of its group is left.
  bool ended();
  // True when the group still had a member a second after SIGKILL.
  bool abandoned() const { return abandoned_; }

 private:
  enum class Phase { Start, Checking, Ending, Done };
  void send(int signal);

  pid_t leader_;
  std::function<bool()> leader_ended_;
  bool whole_group_;
  Phase phase_ = Phase::Start;
  int checks_ = 0;
  bool abandoned_ = false;
};

// Once the group's leader (pid `group`) has ended: true while a member of its group, other than
// one that only waits to be reaped, lives. A living process that took the leader's pid over
// means the group has ended (the kernel reuses a pid only once its group has no member).
bool group_has_members(pid_t group);

// What /proc/<pid>/stat says of a process: its state letter, parent, process group, terminal
// session and its start in clock ticks since boot; none when it cannot be read (the process has gone).
struct ProcessStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  uint64_t start_ticks = 0;
  // Neither a zombie waiting to be reaped nor dead: no signal ends it any further.
  bool lives() const { return state != 'Z' && state != 'X'; }
};
std::optional<ProcessStat> process_stat(pid_t pid);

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

// A program forked on its PTY that has not run yet: the child is set up and waits, before it
// execs, until it is released, so that its pid and start can be put on record first. Released
// never (dropped, or its parent died), the child ends without running the program.
class HeldStart {
 public:
  HeldStart(HeldStart&& other) noexcept = default;
  HeldStart& operator=(HeldStart&&) = delete;
  HeldStart(const HeldStart&) = delete;
  HeldStart& operator=(const HeldStart&) = delete;
  // Unreleased: the child is ended and reaped.
  ~HeldStart();

  pid_t pid() const { return child_->pid(); }
  // Read while the child waits: exec keeps it.
  const std::optional<ProcessStart>& start() const { return child_->start(); }

  // Lets the program run; returns once exec has succeeded. Throws vimo::Error ("failed to
  // spawn <program>: <reason>") when it failed or the child ended first, the child reaped.
  // Called once.
  SpawnedChild release();
  // release() in steps, for a caller that must not wait while exec runs: let_run() lets the
  // program exec (throwing as release() does when the child ended first); exec_status_fd() is
  // readable once exec has succeeded or failed; finish() then ends as release() does, without
  // waiting. Dropped between the steps, the child is ended and reaped.
  void let_run();
  int exec_status_fd() const { return exec_error_.get(); }
  SpawnedChild finish();

 private:
  friend HeldStart hold_start(const std::string&, const std::vector<std::string>&, const std::optional<std::string>&,
                              const EnvPairs&, uint16_t, uint16_t);
  HeldStart(std::string program, std::unique_ptr<Child> child, Fd go, Fd exec_error, Fd master)
      : program_(std::move(program)), child_(std::move(child)), go_(std::move(go)), exec_error_(std::move(exec_error)),
        master_(std::move(master)) {}

  std::string program_;
  std::unique_ptr<Child> child_;  // null once released or moved from
  Fd go_;                         // one byte lets the child exec; its end lets it end
  Fd exec_error_;                 // the child's exec error, if any
  Fd master_;
};

// Forks `program` (searched on PATH when it has no "/") with `args` on a new PTY of cols x
// rows and holds it before exec. The environment is this process's, then `env` in order; the
// working directory is `cwd` when it names a directory, else HOME. Throws vimo::Error.
HeldStart hold_start(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& cwd, const EnvPairs& env, uint16_t cols, uint16_t rows);

// hold_start, released at once.
SpawnedChild spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::optional<std::string>& cwd, const EnvPairs& env, uint16_t cols,
                   uint16_t rows);

}  // namespace vimo::core::pty
