/*
 * Turns the time left before a deadline into a poll timeout, rounded up so that 0 means only
 * stopped or expired.
 */
#include "vimo/deadline.hpp"

#include <climits>

namespace vimo {

int Deadline::poll_timeout(Clock::time_point now) const {
  if (stopped() || at <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace vimo
