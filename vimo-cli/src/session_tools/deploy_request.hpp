#pragma once
// What `vimo-deploy` asks for, resolved from its command line and the caller's environment,
// and the two forms it travels in: a "session.spawn" payload and a spawn-request file.
#include <optional>
#include <string>

#include "vimo/json.hpp"

namespace vimo::cli::session_tools {

struct DeployRequest {
  std::string prompt;
  std::optional<std::string> agent;
  std::optional<std::string> team;
  std::optional<std::string> project;
  std::string engine;  // "codex", "shell" or "raw"
  std::optional<std::string> cwd;
  std::optional<std::string> requester;
};

// The variable's value when it is set and valid UTF-8, untrimmed (an empty value counts).
std::optional<std::string> env_text(const char* name);

// The payload of "session.spawn". The project's name travels as `project_id`; the title is
// the agent name when one was given, else the whole prompt.
json::Value spawn_payload(const DeployRequest& request);

// The spawn-request file's JSON: all ten keys, null for what is absent, status "pending".
json::Value spawn_envelope(const DeployRequest& request, const std::string& id, const std::string& timestamp);

}  // namespace vimo::cli::session_tools
