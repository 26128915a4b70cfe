#pragma once
// The queue between a session's output tap (on its PTY reader thread) and the recorder
// thread. The reader does not wait on the recorder, unless output has outrun the store by
// the backlog limit: then it waits until the recorder has taken some, as a terminal holds a
// program that prints faster than it can be shown, rather than hold ever more memory. The
// queue closes when the last copy of the tap is released, and the tap drops chunks once the
// recorder is gone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vimo/core/session.hpp"

namespace vimo::runtime::daemon {

// Wakes the one thread that receives from many queues: each queue signals it when a chunk
// arrives or its sender closes.
class OutputWakeup {
 public:
  void signal();
  // Returns once signalled since the last return (true), or at `deadline` (false; nullopt:
  // without a limit).
  bool wait(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  bool news_ = false;
};

// What one session's output may run ahead of the store, and all sessions' together. Small
// enough that a flood of many sessions leaves little for a stopping daemon to store, large
// enough that a reader seldom waits while the recorder keeps up (an 8 KiB read at a time).
inline constexpr size_t kOutputBacklogLimit = 4 * 1024 * 1024;
inline constexpr size_t kOutputBacklogTotalLimit = 32 * 1024 * 1024;

// The bytes queued in all the queues that share it; a sender waits while they are at the limit.
class OutputBudget {
 public:
  explicit OutputBudget(size_t limit = kOutputBacklogTotalLimit) : limit_(limit) {}
  // Waits until the total is below the limit or `gone()` holds; then counts `bytes` in (unless
  // gone: false).
  bool take(size_t bytes, const std::function<bool()>& gone);
  void give_back(size_t bytes);
  // Wakes the waiting senders so that they look at `gone()` again.
  void wake_all();

 private:
  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t total_ = 0;
};

class OutputQueue {
 public:
  explicit OutputQueue(size_t backlog_limit = kOutputBacklogLimit, std::shared_ptr<OutputWakeup> wakeup = nullptr,
                       std::shared_ptr<OutputBudget> budget = nullptr)
      : backlog_limit_(backlog_limit), wakeup_(std::move(wakeup)), budget_(std::move(budget)) {}
  ~OutputQueue();
  // Waits while the bytes queued are at the backlog limit or above, or the budget is spent.
  void push(std::string_view chunk);
  void close_sender();
  void close_receiver();

  enum class Wait { Chunk, TimedOut, Closed };
  // Takes the next chunk into `out`, waiting until `deadline` (nullopt: without a limit).
  // Closed only once the sender is gone and every queued chunk has been taken.
  Wait receive(std::string& out, std::optional<std::chrono::steady_clock::time_point> deadline);
  // Like receive, but takes up to `max` chunks, every one already waiting, into `out` (which
  // it clears first), oldest first.
  Wait receive_batch(std::vector<std::string>& out, size_t max,
                     std::optional<std::chrono::steady_clock::time_point> deadline);
  // Like receive_batch, without waiting: TimedOut when nothing is waiting.
  Wait take_waiting(std::vector<std::string>& out, size_t max);

  // Every byte queued so far, and those the receiver has settled (stored, or dropped for good)
  // after taking them: the difference is output read and not yet in the store.
  uint64_t pushed_bytes() const { return pushed_.load(); }
  uint64_t settled_bytes() const { return settled_.load(); }
  void settle(size_t bytes) { settled_.fetch_add(bytes); }

 private:
  void signal_news();
  // Takes what is waiting, up to `max` chunks; unlocks `lock`.
  Wait take_locked(std::vector<std::string>& out, size_t max, std::unique_lock<std::mutex>& lock);

  const size_t backlog_limit_;
  const std::shared_ptr<OutputWakeup> wakeup_;
  const std::shared_ptr<OutputBudget> budget_;
  std::atomic<uint64_t> pushed_{0};
  std::atomic<uint64_t> settled_{0};
  std::atomic<bool> receiver_left_{false};  // receiver_gone_, readable under the budget's lock
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable drained_;
  std::deque<std::string> chunks_;
  size_t queued_bytes_ = 0;
  bool sender_closed_ = false;
  bool receiver_gone_ = false;
};

// The receiving end; releasing it makes later sends no-ops.
class OutputReceiver {
 public:
  explicit OutputReceiver(std::shared_ptr<OutputQueue> queue) : queue_(std::move(queue)) {}
  OutputReceiver(OutputReceiver&&) noexcept = default;
  OutputReceiver& operator=(OutputReceiver&&) noexcept = default;
  ~OutputReceiver();

  OutputQueue::Wait receive(std::string& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
    return queue_->receive(out, deadline);
  }
  OutputQueue::Wait receive_batch(std::vector<std::string>& out, size_t max,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    return queue_->receive_batch(out, max, deadline);
  }
  OutputQueue::Wait take_waiting(std::vector<std::string>& out, size_t max) { return queue_->take_waiting(out, max); }
  void settle(size_t bytes) { queue_->settle(bytes); }
  const std::shared_ptr<OutputQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<OutputQueue> queue_;
};

struct OutputChannel {
  core::session::OutputTap tap;
  OutputReceiver receiver;
};

// A fresh channel: the tap sends a copy of every chunk; the queue closes when the tap's last
// copy is destroyed. Every chunk and the close signal `wakeup`, when there is one; the queue
// counts its bytes in `budget`, when there is one.
OutputChannel make_output_channel(size_t backlog_limit = kOutputBacklogLimit,
                                  std::shared_ptr<OutputWakeup> wakeup = nullptr,
                                  std::shared_ptr<OutputBudget> budget = nullptr);

}  // namespace vimo::runtime::daemon
