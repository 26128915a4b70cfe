#pragma once
// Programs of sessions that outlived the daemon which started them: one killed without its
// shutdown leaves its sessions' programs running, and one that ignores the hang-up keeps
// running with nothing to end it.
#include <sys/types.h>

#include <string>
#include <vector>

#include "vimo/runtime/db/runtime_db.hpp"

namespace vimo::runtime::daemon {

// A row left "running" or "waiting", with the program's pid as stored.
struct SessionLeftLive {
  std::string id;
  pid_t pid;
};

// The rows whose status says the session is alive.
std::vector<SessionLeftLive> sessions_left_live(db::RuntimeDb& db);

// Ends the process group of each row's program that still runs as that session: the process
// of the pid must hold VIMO_SESSION_ID with the row's id in its environment, so a pid that
// another process took meanwhile is never touched. The same stop as any session's
// (pty::GroupStop with SIGTERM), for all of them at once, waiting in place.
void end_survivors(const std::vector<SessionLeftLive>& rows);

}  // namespace vimo::runtime::daemon
