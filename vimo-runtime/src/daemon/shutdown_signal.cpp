/*
 * Senders and the watcher share one mutex-guarded state. Changes are counted, not compared, so
 * resending the same value still registers, while several sends between two changed() calls yield
 * a single true.
 */
#include "shutdown_signal.hpp"

namespace vimo::runtime::daemon {

void ShutdownSender::send(bool value) const {
  if (!state_) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->watched) return;
    state_->value = value;
    ++state_->changes;
    wake = state_->wake;
  }
  // Called with the lock released, so the callback may call changed() without deadlocking.
  if (wake) wake();
}

ShutdownWatcher::ShutdownWatcher() : state_(std::make_shared<detail::ShutdownState>()) {}

ShutdownWatcher::~ShutdownWatcher() {
  std::lock_guard lock(state_->mutex);
  state_->watched = false;
  state_->wake = nullptr;
}

void ShutdownWatcher::on_change(std::function<void()> wake) {
  std::lock_guard lock(state_->mutex);
  state_->wake = std::move(wake);
}

bool ShutdownWatcher::changed() {
  std::lock_guard lock(state_->mutex);
  if (state_->changes == seen_) return false;
  seen_ = state_->changes;
  return true;
}

}  // namespace vimo::runtime::daemon
