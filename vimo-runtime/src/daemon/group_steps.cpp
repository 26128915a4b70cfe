/*
 * Stops sessions in timed steps: their processes are warned, given several checks to leave, then
 * killed with SIGKILL and looked for again until they are gone or the checks run out. Adding a
 * stop only queues it. Each call of step_due moves the due stops on by one step and returns when
 * the next is due, so a caller can do its own waiting, while run_all sleeps on the calling thread
 * until no stop is left.
 */
#include "group_steps.hpp"

#include <csignal>
#include <map>
#include <thread>

#include "survivors.hpp"

namespace vimo::runtime::daemon {

namespace {

void signal_all(const std::vector<Member>& members, int signal) {
  for (const Member& m : members) signal_member(m, signal);
}

}  // namespace

void GroupSteps::add(SessionTarget target, int32_t signal, Done done) {
  Job job;
  job.target = std::move(target);
  job.signal = signal;
  job.done = std::move(done);
  // Due at once, so the next step_due takes it up; nothing is signalled here.
  job.due = Clock::now();
  jobs_.push_back(std::move(job));
}

std::optional<GroupSteps::Clock::time_point> GroupSteps::step_due(const Found* seen) {
  const Clock::time_point now = Clock::now();
  std::map<pid_t, uint64_t> wanted;
  for (const Job& job : jobs_) {
    if (job.due > now) continue;
    const auto [it, added] = wanted.emplace(job.target.sid, job.target.since);
    // Two stops may name one session, so the pass looks from the earlier start: with 900 and 700
    // it asks for 700, and the stop with 900 later drops a member started at 800.
    if (!added && job.target.since < it->second) it->second = job.target.since;
  }
  Found scanned;
  if (!seen && !wanted.empty()) scanned = find_members(wanted);
  const Found& found = seen ? *seen : scanned;
  // Every stop stepped now pauses from the same moment, so that their next steps are due
  // together and share one pass again.
  const Clock::time_point stepped = Clock::now();

  std::optional<Clock::time_point> next;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    Job& job = *it;
    if (job.due <= now) {
      std::vector<Member> members;
      if (const auto f = found.find(job.target.sid); f != found.end())
        for (const Member& m : f->second)
          if (m.start_ticks >= job.target.since) members.push_back(m);
      const auto warn_new = [&] {
        for (const Member& m : members) {
          // Keyed by pid and start time, so a member is warned once over all checks, while a
          // newcomer or a reused pid still gets its warning.
          if (!job.warned.insert({m.pid, m.start_ticks}).second) continue;
          signal_member(m, job.signal == 0 ? SIGTERM : job.signal);
          signal_member(m, SIGHUP);
        }
      };
      // Having no members is not enough when the target can tell whether its leader ended; that
      // must be true too.
      const bool gone = members.empty() && (!job.target.leader_ended || job.target.leader_ended());
      std::optional<std::chrono::milliseconds> pause;
      std::vector<pid_t> outlived;
      if (!gone) {
        switch (job.phase) {
          case Phase::Start:
            if (job.signal == SIGKILL) {
              signal_all(members, SIGKILL);
              job.phase = Phase::Ending;
              pause = kEndInterval;
              break;
            }
            warn_new();
            job.phase = Phase::Checking;
            // The warning pass counts as the first check.
            job.checks = 1;
            pause = kCheckInterval;
            break;
          case Phase::Checking:
            if (++job.checks < kChecks) {
              warn_new();
              pause = kCheckInterval;
              break;
            }
            signal_all(members, SIGKILL);
            job.phase = Phase::Ending;
            job.checks = 0;
            pause = kEndInterval;
            break;
          case Phase::Ending:
            if (++job.checks < kEndChecks) {
              signal_all(members, SIGKILL);
              pause = kEndInterval;
              break;
            }
            for (const Member& m : members) outlived.push_back(m.pid);
            // No member lives, yet the leader has not ended: it is the one left.
            if (outlived.empty()) outlived.push_back(job.target.sid);
            break;
        }
      }
      if (!pause) {
        // An empty list tells the callback that the session is gone; otherwise it holds the pids
        // that outlasted the last check.
        if (job.done) job.done(outlived);
        it = jobs_.erase(it);
        continue;
      }
      job.due = stepped + *pause;
    }
    // Stops that were not due count too; the result is empty once none remain.
    next = next ? std::min(*next, job.due) : job.due;
    ++it;
  }
  return next;
}

void GroupSteps::run_all(const Found* seen) {
  // The caller's findings serve the first step only, since later ones must see who is still alive.
  for (auto next = step_due(seen); next; next = step_due()) std::this_thread::sleep_until(*next);
}

}  // namespace vimo::runtime::daemon
