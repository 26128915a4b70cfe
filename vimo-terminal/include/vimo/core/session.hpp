#pragma once
// One program running on a PTY, with the grid that mirrors its screen. A detached reader
// thread feeds the program's output to the output tap, then through the parser into the grid,
// and writes the terminal's answers to the program's queries back to its input.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/core/grid.hpp"
#include "vimo/core/pty.hpp"

namespace vimo::core::session {

struct GridSnapshot {
  std::vector<grid::Cell> cells;  // row-major
  grid::ClusterChars clusters;    // the characters of the clusters the cells name
  std::vector<uint16_t> dirty_rows;  // every row: a full snapshot reports them all
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint16_t cursor_col = 0;  // may equal cols (pending wrap)
  uint16_t cursor_row = 0;
  bool cursor_visible = true;
};

// The full snapshot of a grid; the grid's own dirty flags are neither read nor cleared.
GridSnapshot full_snapshot(const grid::Grid& grid);

// Receives every chunk of output (at most 8 KiB) exactly as read, on the reader thread,
// before the grid sees it. It is released when the reader thread ends.
using OutputTap = std::function<void(std::string_view chunk)>;

inline constexpr int32_t EXIT_CODE_UNKNOWN = INT32_MIN;
inline constexpr size_t READ_CHUNK = 8192;

class Session {
 public:
  // Throws vimo::Error: the PTY layer's error, or "failed to spawn thread".
  static std::shared_ptr<Session> spawn_with_output_tap(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::optional<std::string>& cwd,
                                                        const pty::EnvPairs& env, uint16_t cols,
                                                        uint16_t rows, OutputTap tap = {});
  // The same for a program already started on a PTY of cols x rows (a released HeldStart).
  // Throws "failed to spawn thread" once it has ended and reaped the program.
  static std::shared_ptr<Session> start_with_output_tap(pty::SpawnedChild spawned, uint16_t cols, uint16_t rows,
                                                        OutputTap tap = {});

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  std::optional<uint32_t> pid() const { return pid_; }
  // When the program started: with the pid it names the program, whoever takes the pid later.
  const std::optional<pty::ProcessStart>& start() const { return child_->start(); }
  // The program leads its own session, so its process group id is its pid.
  std::optional<pid_t> process_group() const {
    return pid_ ? std::optional<pid_t>(pid_t(*pid_)) : std::nullopt;
  }
  uint16_t cols() const { return cols_; }
  uint16_t rows() const { return rows_; }

  // True from spawn until the output ends (with the exit code stored first) or kill().
  bool is_alive() const { return state_->alive.load(); }
  // The exit status; 1 for a program ended by a signal; none while unknown.
  std::optional<int32_t> exit_code() const;
  std::optional<std::string> title() const;
  uint32_t bell_count() const { return state_->bell_count.load(); }
  // Why the reader thread failed, when it did: the program was then ended.
  std::optional<std::string> failure() const;

  // Writes every byte as terminal input under the writer's lock, then flushes, within `limit`
  // in all, waiting for the lock included; fails with "timed out".
  void write_all_within(std::string_view bytes, std::chrono::milliseconds limit);

  GridSnapshot snapshot_full() const;
  // Runs f on the grid under its lock (frame capture, scrollback snapshots).
  template <typename F>
  decltype(auto) with_grid(F&& f) const {
    std::lock_guard lock(state_->grid_mutex);
    return f(state_->grid);
  }

  // Typing from an event loop, which must never wait. A lease holds the session's input for
  // one message, so that no other writer's bytes land inside it; it is taken and used without
  // waiting, must be released on the thread that took it, and must not outlive the session.
  struct Input;
  class InputLease {
   public:
    // Writes what the terminal takes now: the count, 0 when it takes nothing. Throws IoError.
    size_t write_ready(std::string_view bytes);
    // The descriptor to watch for room; it stays the session's.
    int fd() const;

   private:
    friend class Session;
    InputLease(std::unique_lock<std::timed_mutex> lock, Input& input) : lock_(std::move(lock)), input_(&input) {}
    std::unique_lock<std::timed_mutex> lock_;
    Input* input_;
  };
  // The lease, or none while another writer holds the input.
  std::optional<InputLease> try_take_input();

  // Ends the program's whole process group (GroupStop with `signal`, 0 meaning SIGTERM),
  // waiting in place between the steps; the session no longer counts as alive. Errors are ignored.
  void kill(int32_t signal);
  // The same stop for callers that take its steps themselves and wait between them without
  // blocking (an event loop). The checks reap the program when it has ended.
  pty::GroupStop group_stop();
  // True once the program (the leader) has ended; it is reaped here if need be.
  bool program_ended();
  // Called once, on the reader thread, the first time one of the terminal's answers is dropped
  // because the program did not take it in time; at once when that has already happened. Set once.
  void on_answer_dropped(std::function<void()> notice);
  // Called once, on the reader thread, when the program's output has ended and the program
  // was waited for (its exit code is stored, the session no longer alive); at once when that
  // has already happened. Set once.
  void on_output_end(std::function<void()> notice);

  // The parts the reader thread shares with the handle.
  // Something the reader thread tells its owner once: a notice set after it happened is
  // called at once, one set before is called when it happens.
  class OnceNotice {
   public:
    void fire() noexcept;
    void on_fire(std::function<void()> notice);

   private:
    std::mutex mutex_;
    bool fired_ = false;
    std::function<void()> notice_;
  };

  struct State {
    State(uint16_t cols, uint16_t rows) : grid(cols, rows) {}
    mutable std::mutex grid_mutex;
    grid::Grid grid;
    std::atomic<bool> alive{true};
    std::atomic<int32_t> exit_code{EXIT_CODE_UNKNOWN};
    mutable std::mutex title_mutex;
    std::optional<std::string> title;
    std::atomic<uint32_t> bell_count{0};
    mutable std::mutex failure_mutex;
    std::optional<std::string> failure;
    OnceNotice output_end;
    OnceNotice answer_dropped;
  };

  // The program's input, which the reader thread also writes the terminal's answers to.
  struct Input {
    explicit Input(std::unique_ptr<pty::Writer> w) : writer(std::move(w)) {}
    // Under `mutex`: writes the rest of a partly written answer, then what the terminal takes
    // of `bytes` now (the count of those). Throws IoError.
    size_t write_ready(std::string_view bytes);
    // Under `mutex`: true once no answer is partly written.
    bool finish_answer();
    // Timed, so that no writer waits for another beyond its own bound.
    std::timed_mutex mutex;
    std::unique_ptr<pty::Writer> writer;
    // The rest of an answer the terminal took only in part; every writer writes it before its
    // own bytes, so that nothing lands inside an answer.
    std::string answer_rest;
  };

 private:
  Session(pty::SpawnedChild spawned, uint16_t cols, uint16_t rows);

  std::shared_ptr<State> state_;
  std::optional<uint32_t> pid_;
  uint16_t cols_;
  uint16_t rows_;
  std::shared_ptr<pty::Child> child_;
  std::unique_ptr<pty::Master> master_;
  // Released before the master. The reader thread holds it only while it writes an answer,
  // so that releasing the session still ends the program's input (and a shell reading it).
  std::shared_ptr<Input> input_;
  std::unique_ptr<pty::Reader> reader_;  // handed to the reader thread
};

}  // namespace vimo::core::session
