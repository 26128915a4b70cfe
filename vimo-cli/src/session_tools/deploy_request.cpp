/*
 * Reads environment text and writes a resolved request out in its two JSON forms. Both builders
 * take the fields as they stand, so the caller settles defaults and the engine's name first. The
 * forms differ in key style and in the requester's place: the payload carries it inside `env`, the
 * envelope as a member of its own.
 */
#include "session_tools/deploy_request.hpp"

#include <cstdlib>

#include "vimo/text.hpp"

namespace vimo::cli::session_tools {

namespace {

json::Value or_null(const std::optional<std::string>& value) { return value ? json::Value(*value) : json::Value(); }

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // Invalid UTF-8 reads as unset, which keeps such text out of the JSON built from these values.
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

json::Value spawn_payload(const DeployRequest& request) {
  json::Value env = json::Value::array();
  const std::pair<const char*, const std::optional<std::string>*> pairs[] = {
      {"VIMO_PROJECT_NAME", &request.project},
      {"VIMO_TEAM_NAME", &request.team},
      {"VIMO_REQUESTED_BY", &request.requester},
      {"VIMO_AGENT_NAME", &request.agent},
  };
  for (const auto& [name, value] : pairs) {
    // An absent value adds no pair, unlike the members below, which become null. With only the
    // team "red" set, `env` is [["VIMO_TEAM_NAME","red"]].
    if (*value) env.push_back(json::Value::array({name, **value}));
  }
  // Two fields are sent twice: the prompt also as `command`, the directory also as `project_root`.
  return json::Value{
      {"agent_name", or_null(request.agent)},
      {"command", request.prompt},
      {"cwd", or_null(request.cwd)},
      {"engine", request.engine},
      {"env", std::move(env)},
      {"project_id", or_null(request.project)},
      {"project_root", or_null(request.cwd)},
      {"prompt", request.prompt},
      {"team_name", or_null(request.team)},
      {"title", request.agent.value_or(request.prompt)},
  };
}

json::Value spawn_envelope(const DeployRequest& request, const std::string& id, const std::string& timestamp) {
  return json::Value{
      {"agentName", or_null(request.agent)},
      {"engine", request.engine},
      {"id", id},
      {"projectName", or_null(request.project)},
      {"projectRoot", or_null(request.cwd)},
      {"prompt", request.prompt},
      {"requestedBy", or_null(request.requester)},
      {"status", "pending"},
      {"teamName", or_null(request.team)},
      {"timestamp", timestamp},
  };
}

}  // namespace vimo::cli::session_tools
