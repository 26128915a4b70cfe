// "bootstrap.request": a codex session that prepares a project for work with Vimo.
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "bootstrap_prompt.hpp"
#include "handlers.hpp"
#include "payload.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon::handlers {

namespace {

// The daemon's current directory as text; none when it cannot be read.
std::optional<std::string> current_dir_text() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return text::lossy_utf8(buf.c_str());
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

asio::awaitable<json::Value> bootstrap_request(Request req) {
  const std::string action = required_string(req.payload, "action");
  // Exact, unlike session.spawn's engine check: nothing is started for any other text.
  const std::string engine = optional_string(req.payload, "engine").value_or("codex");
  if (engine != "codex")
    throw Error("unsupported bootstrap engine " + text::quoted(engine) + "; terminal Frelo supports codex");
  // Nothing starts for an action no agent would know how to carry out.
  const BootstrapAction* known = find_bootstrap_action(action);
  if (!known) throw Error(unknown_bootstrap_action(action));
  std::optional<std::string> project_root = optional_string(req.payload, "project_root");
  if (!project_root) project_root = current_dir_text();

  const json::Value spawn_payload = {{"engine", engine},
                                        {"prompt", bootstrap_prompt(*known, project_root)},
                                        {"title", "bootstrap " + action},
                                        {"cwd", text_or_null(project_root)},
                                        {"project_root", text_or_null(project_root)},
                                        {"agent_name", "bootstrap"}};
  json::Value spawn = co_await session_spawn(in_process(req.state, spawn_payload));

  std::optional<std::string> session_id;
  if (spawn.is_object()) {
    const auto session = spawn.find("session");
    if (session != spawn.end() && session->is_object()) {
      const auto id = session->find("id");
      if (id != session->end() && id->is_string()) session_id = id->get<std::string>();
    }
  }
  co_await req.state.append_event("bootstrap.requested", session_id, "bootstrap requested", req.payload);
  co_return json::Value{{"action", action}, {"spawn", std::move(spawn)}};
}

}  // namespace vimo::runtime::daemon::handlers
