#pragma once
// The daemon's stop request: a watched boolean with one watching side (the accept loop) and
// any number of sending sides (the daemon body and one copy per connection task).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vimo::runtime::daemon {

namespace detail {
struct ShutdownState {
  std::mutex mutex;
  bool value = false;
  uint64_t changes = 0;
  bool watched = true;
  std::function<void()> wake;
};
}  // namespace detail

class ShutdownSender {
 public:
  ShutdownSender() = default;
  explicit ShutdownSender(std::shared_ptr<detail::ShutdownState> state) : state_(std::move(state)) {}

  // Stores the value, counts a change and wakes the watcher; does nothing once the watcher is
  // gone (or on a default-constructed sender).
  void send(bool value) const;

 private:
  std::shared_ptr<detail::ShutdownState> state_;
};

class ShutdownWatcher {
 public:
  ShutdownWatcher();
  ~ShutdownWatcher();
  ShutdownWatcher(const ShutdownWatcher&) = delete;
  ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;

  ShutdownSender sender() const { return ShutdownSender(state_); }
  // Called (on the sender's thread) after every change; the accept loop uses it to stop waiting.
  void on_change(std::function<void()> wake);
  // True when a change happened since the last call that returned true.
  bool changed();

 private:
  std::shared_ptr<detail::ShutdownState> state_;
  uint64_t seen_ = 0;
};

}  // namespace vimo::runtime::daemon
