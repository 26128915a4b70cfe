#pragma once
// The variables a session's program gets on top of the daemon's own environment (which the
// PTY layer supplies): the terminal's name, who runs it, then the request's own pairs, which
// win over all.
#include <string>

#include "vimo/runtime/spawn.hpp"

namespace vimo::runtime::daemon {

struct SessionIdentity {
  std::string profile;
  std::string runtime_id;
  std::string socket;
  std::string session_id;
};

spawn::EnvPairs session_environment(const SessionIdentity& who, const spawn::SpawnPlan& plan);

// Takes out of this process's environment every variable that says which session, project,
// agent, team or dispatch a program belongs to: a daemon started from inside a session inherits
// that session's, and would hand them to every session it starts, which has its own or none.
// Called before any other thread runs.
void forget_inherited_identity();

}  // namespace vimo::runtime::daemon
