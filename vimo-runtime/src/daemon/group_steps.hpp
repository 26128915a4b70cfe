#pragma once
// Several terminal sessions ended at once: every stop takes its next step when its own pause is
// over, and one pass over /proc serves every stop that is due, so a thousand sessions take the
// time of one. A session's processes are signalled one by one, each through a descriptor that
// names that very process, and found again at every step: a member started meanwhile, in a
// process group of its own included, gets the same signals as the rest.
#include <sys/types.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "survivors.hpp"

namespace vimo::runtime::daemon {

// What is ended: the processes of terminal session `sid` (the pid of the leader that made it)
// that started no earlier than `since` (clock ticks since boot), as find_members counts them.
struct SessionTarget {
  pid_t sid = 0;
  uint64_t since = 0;
  // True once the leader has ended (reaping it when it is ours); empty when it is not ours to wait for.
  std::function<bool()> leader_ended;
};

class GroupSteps {
 public:
  using Clock = std::chrono::steady_clock;
  // `signal` (SIGTERM for 0) and SIGHUP to every member; checks 50 ms apart, five in all, each
  // giving those signals to a member seen for the first time; SIGKILL to every member; then
  // checks 10 ms apart, each sending SIGKILL to every member found, for a second at most. A hard
  // stop (signal 9) begins with SIGKILL.
  static constexpr int kChecks = 5;
  static constexpr std::chrono::milliseconds kCheckInterval{50};
  static constexpr int kEndChecks = 100;
  static constexpr std::chrono::milliseconds kEndInterval{10};

  // Called once no member is left, or with the pids of those that outlived the last check.
  using Done = std::function<void(const std::vector<pid_t>& outlived)>;

  // Its first step is due at once.
  void add(SessionTarget target, int32_t signal, Done done = {});
  // What a pass over /proc found of the sessions it was asked for, by session.
  using Found = std::map<pid_t, std::vector<Member>>;

  // Takes every step that is due; returns when the next one is, none once every session has ended.
  // `seen`, when given, serves as the pass over /proc for these steps: one made just before by
  // the caller, with nothing signalled since, for every session due and no later start than theirs.
  std::optional<Clock::time_point> step_due(const Found* seen = nullptr);
  // Every step of every session, sleeping in place between them, until all have ended; `seen`
  // serves the first steps as above, which saves a pass where the caller has just made one.
  void run_all(const Found* seen = nullptr);

 private:
  enum class Phase { Start, Checking, Ending };
  struct Job {
    SessionTarget target;
    int32_t signal = SIGTERM;
    Done done;
    Clock::time_point due;
    Phase phase = Phase::Start;
    int checks = 0;
    std::set<std::pair<pid_t, uint64_t>> warned;  // members given the polite signals, by pid and start
  };
  std::vector<Job> jobs_;
};

}  // namespace vimo::runtime::daemon
