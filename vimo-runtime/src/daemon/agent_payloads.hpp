#pragma once
// The "session.spawn" payloads the daemon builds for its own agent sessions (workflow
// architects and workers, dispatch phases), and reading the new session's id from the reply.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/runtime/spawn.hpp"

namespace vimo::runtime::daemon {

// Always the ten keys agent_name, command (the prompt again), cwd, engine, env, flags,
// project_id, project_root, prompt and title; cwd and project_root are the project root or null.
json::Value agent_spawn_request_with(std::string_view engine, std::string_view prompt, std::string_view title,
                                        const std::optional<std::string>& project_id,
                                        const std::optional<std::string>& project_root, std::string_view agent_name,
                                        const spawn::EnvPairs& env, const std::vector<std::string>& flags);

// The same with no extra environment pairs and no flags.
json::Value agent_spawn_request(std::string_view engine, std::string_view prompt, std::string_view title,
                                   const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& project_root, std::string_view agent_name);

// data.session.id when it is a string; a reply without one is no error, just no id.
std::optional<std::string> spawned_session_id(const json::Value& data);

}  // namespace vimo::runtime::daemon
