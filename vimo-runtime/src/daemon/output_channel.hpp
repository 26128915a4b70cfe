#pragma once
// The unbounded queue between a session's output tap (on its PTY reader thread) and its
// recorder thread. The reader never waits on the recorder; the queue closes when the last
// copy of the tap is released, and the tap drops chunks once the recorder is gone.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vimo/core/session.hpp"

namespace vimo::runtime::daemon {

class OutputQueue {
 public:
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

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;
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

 private:
  std::shared_ptr<OutputQueue> queue_;
};

struct OutputChannel {
  core::session::OutputTap tap;
  OutputReceiver receiver;
};

// A fresh channel: the tap sends a copy of every chunk; the queue closes when the tap's last
// copy is destroyed.
OutputChannel make_output_channel();

}  // namespace vimo::runtime::daemon
