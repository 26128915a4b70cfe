#pragma once
// The one bound on a blocking step: an instant and, optionally, a flag that a signal handler
// sets to end the step at once.
#include <chrono>
#include <csignal>

namespace vimo {

struct Deadline {
  using Clock = std::chrono::steady_clock;

  Clock::time_point at;
  const volatile std::sig_atomic_t* stop = nullptr;

  bool stopped() const { return stop != nullptr && *stop != 0; }

  // The time left as a poll time-out: whole milliseconds rounded up, so a wait never ends
  // before the instant; at most INT_MAX; 0 once the instant has passed or the stop flag is
  // set. A caller that must not wait at all past the bound checks for 0 before polling.
  int poll_timeout(Clock::time_point now) const;
  int poll_timeout() const { return poll_timeout(Clock::now()); }
};

}  // namespace vimo
