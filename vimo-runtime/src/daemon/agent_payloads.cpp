// Spawn payloads for the daemon's own agent sessions.
#include "agent_payloads.hpp"

namespace vimo::runtime::daemon {

namespace {

// An absent value becomes an explicit JSON null, so its key still appears in the payload; an empty
// string stays a string.
json::Value text_or_null(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

json::Value agent_spawn_request_with(std::string_view engine, std::string_view prompt, std::string_view title,
                                        const std::optional<std::string>& project_id,
                                        const std::optional<std::string>& project_root, std::string_view agent_name,
                                        const spawn::EnvPairs& env, const std::vector<std::string>& flags) {
  json::Value payload = json::Value::object();
  payload["engine"] = engine;
  payload["prompt"] = prompt;
  payload["command"] = prompt;
  payload["title"] = title;
  payload["cwd"] = text_or_null(project_root);
  payload["project_id"] = text_or_null(project_id);
  payload["project_root"] = text_or_null(project_root);
  payload["agent_name"] = agent_name;
  // Each pair becomes a two-element array, so A=1 gives [["A","1"]]. This keeps the order of env
  // and any repeated name, which an object keyed by name would lose. Starting from an array makes
  // an empty env [] and not null.
  json::Value pairs = json::Value::array();
  for (const auto& [name, value] : env) pairs.push_back(json::Value::array({name, value}));
  payload["env"] = std::move(pairs);
  payload["flags"] = flags;
  return payload;
}

json::Value agent_spawn_request(std::string_view engine, std::string_view prompt, std::string_view title,
                                   const std::optional<std::string>& project_id,
                                   const std::optional<std::string>& project_root, std::string_view agent_name) {
  return agent_spawn_request_with(engine, prompt, title, project_id, project_root, agent_name, {}, {});
}

// Each level's type is checked before it is entered, so a reply of another shape gives nullopt
// instead of an exception: {"session":{"id":7}} has an id, but a number, and yields none. An empty
// string counts as an id and is returned.
std::optional<std::string> spawned_session_id(const json::Value& data) {
  if (!data.is_object()) return std::nullopt;
  const auto session = data.find("session");
  if (session == data.end() || !session->is_object()) return std::nullopt;
  const auto id = session->find("id");
  if (id == session->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace vimo::runtime::daemon
