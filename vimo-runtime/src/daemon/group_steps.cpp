#include "group_steps.hpp"

#include <algorithm>
#include <thread>

namespace vimo::runtime::daemon {

void GroupSteps::add(core::pty::GroupStop stop, int32_t signal, Done done) {
  jobs_.push_back(Job{std::move(stop), signal, std::move(done), Clock::now()});
}

std::optional<GroupSteps::Clock::time_point> GroupSteps::step_due() {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->due <= now) {
      const auto pause = it->stop.step(it->signal);
      if (!pause) {
        if (it->done) it->done(it->stop.abandoned());
        it = jobs_.erase(it);
        continue;
      }
      it->due = Clock::now() + *pause;
    }
    next = next ? std::min(*next, it->due) : it->due;
    ++it;
  }
  return next;
}

void GroupSteps::run_all() {
  while (const auto next = step_due()) std::this_thread::sleep_until(*next);
}

}  // namespace vimo::runtime::daemon
