#pragma once
// Waiting in a test for something another process or thread brings about.
#include <chrono>
#include <thread>
#include <utility>

namespace vimo::testing {

// Polls until `condition` holds or `limit` has passed; the last look decides. The limit is
// far from what any case needs, so a loaded machine does not make a passing case fail.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace vimo::testing
