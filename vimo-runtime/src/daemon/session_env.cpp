#include "session_env.hpp"

#include <cstdlib>

#include "vimo/runtime/profile.hpp"

namespace vimo::runtime::daemon {

void forget_inherited_identity() {
  // Each is a session's own, from its plan or its request's pairs (a deployed session's project
  // name and requester, a dispatch phase's run and phase), or it has none.
  static constexpr const char* kIdentity[] = {
      "VIMO_SESSION_ID",      "VIMO_ENGINE",          "VIMO_PROJECT_ID",
      "VIMO_PROJECT_ROOT",    "VIMO_PROJECT_NAME",    "VIMO_AGENT",
      "VIMO_AGENT_NAME",      "VIMO_TEAM_NAME",       "VIMO_REQUESTED_BY",
      "VIMO_DISPATCH_RUN_ID", "VIMO_DISPATCH_PHASE_ID", "VIMO_DISPATCH_EXECUTION_TYPE",
      "VIMO_DISPATCH_PHASE_ORDER",
  };
  for (const char* name : kIdentity) ::unsetenv(name);
}

spawn::EnvPairs session_environment(const SessionIdentity& who, const spawn::SpawnPlan& plan) {
  spawn::EnvPairs env = {
      // The terminal the screen emulates, whatever the daemon's own (often none, or "dumb",
      // when a client without a terminal started it).
      {"TERM", "xterm-256color"},
      {"VIMO_PROFILE", who.profile},
      {"VIMO_RUNTIME_ID", who.runtime_id},
      {"VIMO_RUNTIME_SOCKET", who.socket},
      // Binds the socket to this profile: a program that names another one must not reach us.
      {profile::kSocketProfileVariable, who.profile},
      {"VIMO_SESSION_ID", who.session_id},
      {"VIMO_ENGINE", spawn::engine_text(plan.kind)},
  };
  // Present but empty values are exported as empty values.
  if (plan.project_id) env.emplace_back("VIMO_PROJECT_ID", *plan.project_id);
  if (plan.project_root) env.emplace_back("VIMO_PROJECT_ROOT", *plan.project_root);
  if (plan.agent_name) {
    env.emplace_back("VIMO_AGENT", *plan.agent_name);
    env.emplace_back("VIMO_AGENT_NAME", *plan.agent_name);
  }
  if (plan.team_name) env.emplace_back("VIMO_TEAM_NAME", *plan.team_name);
  env.insert(env.end(), plan.env.begin(), plan.env.end());
  return env;
}

}  // namespace vimo::runtime::daemon
