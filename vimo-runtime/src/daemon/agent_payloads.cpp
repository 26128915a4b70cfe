// Spawn payloads for the daemon's own agent sessions.
#include "agent_payloads.hpp"

namespace vimo::runtime::daemon {

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json agent_spawn_request_with(std::string_view engine, std::string_view prompt, std::string_view title,
                                        const std::optional<std::string>& project_id,
                                        const std::optional<std::string>& project_root, std::string_view agent_name,
                                        const spawn::EnvPairs& env, const std::vector<std::string>& flags) {
  nlohmann::json payload = nlohmann::json::object();
  payload["engine"] = engine;
  payload["prompt"] = prompt;
  payload["command"] = prompt;
  payload["title"] = title;
  payload["cwd"] = text_or_null(project_root);
  payload["project_id"] = text_or_null(project_id);
  payload["project_root"] = text_or_null(project_root);
  payload["agent_name"] = agent_name;
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& [name, value] : env) pairs.push_back(nlohmann::json::array({name, value}));
  payload["env"] = std::move(pairs);
  payload["flags"] = flags;
  return payload;
}

nlohmann::json agent_spawn_request(std::string_view engine, std::string_view prompt, std::string_view title,
                                   const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& project_root, std::string_view agent_name) {
  return agent_spawn_request_with(engine, prompt, title, project_id, project_root, agent_name, {}, {});
}

std::optional<std::string> spawned_session_id(const nlohmann::json& data) {
  if (!data.is_object()) return std::nullopt;
  const auto session = data.find("session");
  if (session == data.end() || !session->is_object()) return std::nullopt;
  const auto id = session->find("id");
  if (id == session->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace vimo::runtime::daemon
