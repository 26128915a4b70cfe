/*
 * Requests are counted and a flag marks the running batch, both under one mutex.
 */
#include "store_turns.hpp"

namespace vimo::runtime::daemon {

void StoreTurns::begin_request() {
  std::lock_guard lock(mutex_);
  ++requests_;
}

void StoreTurns::end_request() {
  {
    std::lock_guard lock(mutex_);
    if (--requests_ > 0) return;
  }
  changed_.notify_all();
}

void StoreTurns::begin_batch() {
  std::unique_lock lock(mutex_);
  // After 50 ms of waiting, pending requests no longer hold the batch back, but another batch
  // still does.
  changed_.wait_for(lock, kRequestPrecedence, [&] { return requests_ == 0 && !batch_under_way_; });
  changed_.wait(lock, [&] { return !batch_under_way_; });
  batch_under_way_ = true;
}

void StoreTurns::end_batch() {
  {
    std::lock_guard lock(mutex_);
    batch_under_way_ = false;
  }
  changed_.notify_all();
}

}  // namespace vimo::runtime::daemon
