#pragma once
// Programs of sessions that outlived the daemon which started them: one killed without its
// shutdown leaves its sessions' programs running, and one that ignores the hang-up keeps
// running with nothing to end it, also once its session's leader has died.
#include <string>
#include <vector>

namespace vimo::runtime::daemon {

// Ends every process of this user whose environment holds VIMO_SESSION_ID with one of `ids`,
// with its process group: the same stop as any session's (pty::GroupStop with SIGTERM), for
// all of them at once, waiting in place. Found by what they hold, not by a stored pid, so a
// pid that another process took meanwhile is never touched and a member whose leader has
// died is found all the same. This daemon and the processes it runs under (a client started
// inside such a session that is waiting for it) are left alone, and so is their group: its
// other members get the signals one by one.
void end_survivors(const std::vector<std::string>& ids);

}  // namespace vimo::runtime::daemon
