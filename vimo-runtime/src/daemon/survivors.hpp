#pragma once
// Programs of sessions that outlived the daemon which started them: one killed without its
// shutdown leaves its sessions' programs running, and one that ignores the hang-up keeps
// running with nothing to end it, also once its session's leader has died.
#include <sys/types.h>

#include <vector>

#include "vimo/core/pty.hpp"

namespace vimo::runtime::daemon {

// A session whose row says it is alive: the leader its program started as, which made the
// terminal session (and the process group) that bears its pid.
struct LeftSession {
  pid_t leader = 0;
  core::pty::ProcessStart start;
};

// Ends the processes of each left session's terminal session, with their process groups: the
// same stop as any session's (pty::GroupStop with SIGTERM), for all of them at once, waiting in
// place. A session counts only while its leader's pid is still its leader's (the start
// recorded at the spawn, of this boot) or held by nobody; its members are then the processes
// of this user that the terminal session holds, so a pid another process took meanwhile is
// never touched, a member whose leader has died is found all the same, and a program that
// left the session (setsid) is not. Left alone as well: another user's process, a daemon (of
// another profile, started inside the session), and this daemon with the processes it runs
// under; the other members of a group that holds one of these get the signals one by one.
void end_survivors(const std::vector<LeftSession>& left);

}  // namespace vimo::runtime::daemon
