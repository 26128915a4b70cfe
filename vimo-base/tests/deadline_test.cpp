// The one conversion of a deadline into a poll time-out.
#include "vimo/deadline.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace std::chrono_literals;
using vimo::Deadline;

// Rounding up keeps a wait from ending before the deadline: 1001us left gives 2, and 1ns gives 1
// where truncation would give 0 and make a polling loop spin. The cap at INT_MAX is needed because
// poll takes an int, and a negative one waits without limit.
TEST(Deadline, PollTimeoutIsRoundedUpClampedAndZeroOncePassedOrStopped) {
  // Passed to poll_timeout in place of a clock reading, so the expected values are exact.
  const Deadline::Clock::time_point now{std::chrono::hours(1)};
  volatile std::sig_atomic_t clear = 0, set = SIGTERM;
  const struct {
    const char* name;
    Deadline deadline;
    int expected;
  } cases[] = {
      {"long past", {now - 1h}, 0},
      {"just past", {now - 1ns}, 0},
      {"now", {now}, 0},
      {"one nanosecond left", {now + 1ns}, 1},
      {"half a millisecond left", {now + 500us}, 1},
      {"one millisecond left", {now + 1ms}, 1},
      {"a millisecond and a bit", {now + 1001us}, 2},
      {"ten seconds", {now + 10s}, 10000},
      {"INT_MAX milliseconds", {now + std::chrono::milliseconds(INT_MAX)}, INT_MAX},
      {"past INT_MAX milliseconds", {now + std::chrono::milliseconds(int64_t{INT_MAX} + 1)}, INT_MAX},
      {"a year", {now + std::chrono::hours(24 * 365)}, INT_MAX},
      {"stop flag not set", {now + 5ms, &clear}, 5},
      {"stop flag set", {now + 5s, &set}, 0},
      {"stop flag set, past", {now - 5s, &set}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.deadline.poll_timeout(now), c.expected) << c.name;
  // The deadline has been reached in all three, yet stopped() is true just for the set flag.
  EXPECT_FALSE((Deadline{now, &clear}.stopped()));
  EXPECT_TRUE((Deadline{now, &set}.stopped()));
  EXPECT_FALSE((Deadline{now}.stopped()));
}

}  // namespace
