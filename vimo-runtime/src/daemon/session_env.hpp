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

}  // namespace vimo::runtime::daemon
