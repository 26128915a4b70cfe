/*
 * Passes output chunks from a sending thread to a receiving one through a bounded queue. A push
 * waits for room in its own queue, then in the budget shared between queues; taking chunks gives
 * their bytes back to both and wakes the senders held there. Closing either end sets a flag under
 * the queue's mutex and wakes the other side. The budget's mutex may be taken while a queue's is
 * held, so nothing run under the budget's mutex may lock a queue.
 */
#include "output_channel.hpp"

#include <algorithm>

#include "fault_points.hpp"

namespace vimo::runtime::daemon {

void OutputWakeup::signal() {
  {
    // The flag outlives the notify, so a signal sent before wait() begins is not lost.
    std::lock_guard lock(mutex_);
    news_ = true;
  }
  signalled_.notify_one();
}

bool OutputWakeup::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  if (deadline) {
    if (!signalled_.wait_until(lock, *deadline, [&] { return news_; })) return false;
  } else {
    signalled_.wait(lock, [&] { return news_; });
  }
  // One flag stands for however many signals came, so after a true return the receiver has to look
  // at each of its queues.
  news_ = false;
  return true;
}

// A sender needs only a total below the limit, not room for its whole chunk, so the total can
// overshoot: with a limit of 100 and 99 counted, 50 more bytes pass and make 149. A chunk larger
// than the limit therefore still gets through.
bool OutputBudget::take(size_t bytes, const std::function<bool()>& gone) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return total_ < limit_ || gone(); });
  if (gone()) return false;
  total_ += bytes;
  return true;
}

void OutputBudget::give_back(size_t bytes) {
  bool was_spent = false;
  {
    std::lock_guard lock(mutex_);
    // Senders wait only while the total is at the limit, so a release from below it has nobody to
    // wake.
    was_spent = total_ >= limit_;
    total_ -= std::min(bytes, total_);
  }
  if (was_spent) freed_.notify_all();
}

void OutputBudget::wake_all() {
  // Taken once, so that a sender between its look at `gone()` and its wait is not missed.
  { std::lock_guard lock(mutex_); }
  freed_.notify_all();
}

OutputQueue::~OutputQueue() {
  // Chunks nobody took still count in the shared budget. After close_receiver() the count is 0 and
  // nothing is given back twice.
  if (budget_) budget_->give_back(queued_bytes_);
}

void OutputQueue::signal_news() {
  ready_.notify_one();
  if (wakeup_) wakeup_->signal();
}

void OutputQueue::push(std::string_view chunk) {
  bool was_empty = false;
  {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return receiver_gone_ || queued_bytes_ < backlog_limit_; });
    if (receiver_gone_) return;
    if (budget_) {
      // Only this sender adds to the queue, so its room is still there after the wait.
      lock.unlock();
      // Waiting here with the queue's mutex held would shut out the receiver, whose taking is what
      // frees the budget.
      if (!budget_->take(chunk.size(), [&] { return receiver_left_.load(); })) return;
      lock.lock();
      // The receiver may have left during the wait. close_receiver() gave back only the queued
      // bytes, and this chunk was not yet among them.
      if (receiver_gone_) {
        budget_->give_back(chunk.size());
        return;
      }
    }
    was_empty = chunks_.empty();
    chunks_.emplace_back(chunk);
    queued_bytes_ += chunk.size();
    pushed_.fetch_add(chunk.size());
  }
  // A receiver waits only on an empty queue, and takes again before it waits once more.
  if (was_empty) signal_news();
}

void OutputQueue::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
  }
  signal_news();
}

void OutputQueue::close_receiver() {
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    // Set before wake_all(), so that a sender woken in the budget's wait finds it true.
    receiver_left_.store(true);
    chunks_.clear();
    if (budget_) budget_->give_back(queued_bytes_);
    queued_bytes_ = 0;
  }
  // A sender can be waiting in either of two places, for its queue's room or for the budget's, so
  // both are woken.
  drained_.notify_all();
  if (budget_) budget_->wake_all();
}

OutputQueue::Wait OutputQueue::receive(std::string& out,
                                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<std::string> one;
  const Wait wait = receive_batch(one, 1, deadline);
  if (wait == Wait::Chunk) out = std::move(one.front());
  return wait;
}

OutputQueue::Wait OutputQueue::receive_batch(std::vector<std::string>& out, size_t max,
                                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  const auto has_news = [&] { return !chunks_.empty() || sender_closed_; };
  if (deadline) {
    if (!ready_.wait_until(lock, *deadline, has_news)) {
      out.clear();
      return Wait::TimedOut;
    }
  } else {
    ready_.wait(lock, has_news);
  }
  return take_locked(out, max, lock);
}

OutputQueue::Wait OutputQueue::take_locked(std::vector<std::string>& out, size_t max,
                                           std::unique_lock<std::mutex>& lock) {
  out.clear();
  if (chunks_.empty()) return sender_closed_ ? Wait::Closed : Wait::TimedOut;
  // Read before the subtraction: senders wait on drained_ only at the limit or above.
  const bool was_full = queued_bytes_ >= backlog_limit_;
  size_t taken = 0;
  while (!chunks_.empty() && out.size() < max) {
    taken += chunks_.front().size();
    out.push_back(std::move(chunks_.front()));
    chunks_.pop_front();
  }
  queued_bytes_ -= taken;
  lock.unlock();
  if (budget_) budget_->give_back(taken);
  if (was_full) drained_.notify_all();
  return Wait::Chunk;
}

OutputQueue::Wait OutputQueue::take_waiting(std::vector<std::string>& out, size_t max) {
  std::unique_lock lock(mutex_);
  return take_locked(out, max, lock);
}

OutputReceiver::~OutputReceiver() {
  // A moved-from receiver holds no queue and must not close the one it passed on.
  if (queue_) queue_->close_receiver();
}

namespace {

// Shared by every copy of the tap; its end is the end of the session's output.
struct SenderGuard {
  explicit SenderGuard(std::shared_ptr<OutputQueue> q) : queue(std::move(q)) {}
  SenderGuard(const SenderGuard&) = delete;
  SenderGuard& operator=(const SenderGuard&) = delete;
  ~SenderGuard() { queue->close_sender(); }
  std::shared_ptr<OutputQueue> queue;
};

}  // namespace

OutputChannel make_output_channel(size_t backlog_limit, std::shared_ptr<OutputWakeup> wakeup,
                                  std::shared_ptr<OutputBudget> budget) {
  auto queue = std::make_shared<OutputQueue>(backlog_limit, std::move(wakeup), std::move(budget));
  auto guard = std::make_shared<SenderGuard>(queue);
  // Copies of the tap share one guard, so the sender closes when the last of them goes. Guard and
  // receiver each own a share of the queue, and either end may go first.
  core::session::OutputTap tap = [guard](std::string_view chunk) {
    if (fault_points::on_output_chunk) fault_points::on_output_chunk(chunk);
    guard->queue->push(chunk);
  };
  return OutputChannel{std::move(tap), OutputReceiver(std::move(queue))};
}

}  // namespace vimo::runtime::daemon
