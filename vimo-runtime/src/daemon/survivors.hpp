#pragma once
// The processes of a session's terminal session, found in /proc: what a stop ends, and the
// programs of sessions that outlived the daemon which started them (one killed without its
// shutdown leaves its sessions' programs running, and one that ignores the hang-up keeps
// running with nothing to end it, also once its session's leader has died).
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vimo/core/pty.hpp"
#include "vimo/io.hpp"

namespace vimo::runtime::daemon {

// A process of a terminal session that the daemon may end, with a descriptor naming that very
// process (whatever later takes its pid).
struct Member {
  pid_t pid = 0;
  uint64_t start_ticks = 0;
  std::shared_ptr<io::UniqueFd> pidfd;
};

// One pass over /proc: the living members of each terminal session of `sessions` (its id, with
// the earliest start in clock ticks since boot that a member may have). A member is a process of
// this user (real, effective and saved ids); left out are another user's process, a daemon (this
// daemon's program, run for another profile inside the session) and this daemon with the
// processes it runs under.
// A program that left the session (setsid) is in another one.
// The daemons left out are added to `spared` by session, when it is given.
std::map<pid_t, std::vector<Member>> find_members(const std::map<pid_t, uint64_t>& sessions,
                                                  std::map<pid_t, std::vector<pid_t>>* spared = nullptr);
// Sends `signal` to that very process; false when it has ended.
bool signal_member(const Member& member, int signal);

// A session whose row says it is alive: the leader its program started as, which made the
// terminal session (and the process group) that bears its pid; when the row is older than the
// record of that start, the row's creation time instead.
struct LeftSession {
  pid_t leader = 0;
  std::optional<core::pty::ProcessStart> start;
  std::string created_at;
};

// What became of a left session's programs.
struct LeftOutcome {
  enum class Kind {
    Ended,      // none of them runs
    Outlived,   // `pids` outlived the stop's last check
    LeftAlone,  // the processes `pids` of its terminal session cannot be told from another's: not signalled
  };
  Kind kind = Kind::Ended;
  std::vector<pid_t> pids;
  std::vector<pid_t> spared;  // daemons run inside its terminal session, never signalled
  bool found = false;         // a process of it (not a spared daemon) ran when it was looked at
};

// Ends the processes of each left session's terminal session: the same stop as any session's
// (GroupSteps with SIGTERM), for all of them at once, waiting in place. A session counts only
// while its leader's pid is still its leader's or held by nobody: the start recorded at the
// spawn, of this boot, tells; for a row without it, the holder of the pid must have started
// with the row (its start, from the boot time and its start ticks, within a few seconds of the
// row's creation). A pid another process took meanwhile is never touched, a member whose
// leader has died is found all the same (where the start was recorded), and a program that
// left the session is not. One outcome for each of `left`, in order.
std::vector<LeftOutcome> end_survivors(const std::vector<LeftSession>& left);

}  // namespace vimo::runtime::daemon
