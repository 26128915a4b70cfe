/*
 * Counts reads in and out under one mutex; a single condition variable serves both the readers
 * waiting for the gate to open and the closer waiting for zero.
 */
#include "read_gate.hpp"

namespace vimo::runtime::daemon {

void ReadGate::enter() {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kLongestWait, [&] { return !closed_; });
  ++reading_;
}

void ReadGate::leave() {
  {
    std::lock_guard lock(mutex_);
    --reading_;
  }
  changed_.notify_all();
}

bool ReadGate::close_and_drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  // The gate stays closed on either result, until open().
  return changed_.wait_for(lock, limit, [&] { return reading_ == 0; });
}

void ReadGate::open() {
  {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  changed_.notify_all();
}

}  // namespace vimo::runtime::daemon
