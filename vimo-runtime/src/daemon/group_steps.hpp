#pragma once
// Several process groups ended at once, each as its pty::GroupStop's steps say: every stop
// takes its next step when its own pause is over, so a thousand groups take the time of one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vimo/core/pty.hpp"

namespace vimo::runtime::daemon {

class GroupSteps {
 public:
  using Clock = std::chrono::steady_clock;
  // Called once the group has ended; `abandoned` when a member outlived SIGKILL.
  using Done = std::function<void(bool abandoned)>;

  // Its first step is due at once.
  void add(core::pty::GroupStop stop, int32_t signal, Done done = {});
  // Takes every step that is due; returns when the next one is, none once every group has ended.
  std::optional<Clock::time_point> step_due();
  // Every step of every group, sleeping in place between them, until all have ended.
  void run_all();

 private:
  struct Job {
    core::pty::GroupStop stop;
    int32_t signal;
    Done done;
    Clock::time_point due;
  };
  std::vector<Job> jobs_;
};

}  // namespace vimo::runtime::daemon
