#include "vimo/mcp/catalogue.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

namespace vimo::mcp {

namespace {

using json::Value;

Value typed(std::string_view type, std::string_view description = {}) {
  Value s{{"type", type}};
  if (!description.empty()) s["description"] = description;
  return s;
}

Value string_arg(std::string_view description = {}) { return typed("string", description); }

// `required` keeps its given order; a tool without required arguments has no member at all.
Value schema(std::initializer_list<std::pair<const char*, Value>> properties,
             std::initializer_list<const char*> required = {}) {
  Value props = Value::object();
  for (const auto& [name, arg] : properties) props[name] = arg;
  Value s{{"properties", std::move(props)}, {"type", "object"}};
  if (required.size() > 0) {
    Value req = Value::array();
    for (const char* name : required) req.push_back(name);
    s["required"] = std::move(req);
  }
  return s;
}

Value tool(std::string_view name, std::string_view description, Value input_schema) {
  return Value{{"description", description}, {"inputSchema", std::move(input_schema)}, {"name", name}};
}

Value build_catalogue() {
  Value severity = string_arg();
  severity["enum"] = Value::array({"info", "success", "warning", "error"});
  Value limit = typed("integer");
  limit["minimum"] = 1;
  limit["maximum"] = 500;
  Value tags = typed("array");
  tags["items"] = typed("string");

  Value tools = Value::array();
  tools.push_back(tool("vimo_list",
                       "List every active Vimo terminal session. Optional filter by project or team name.",
                       schema({{"project", string_arg("Filter by project name (case-insensitive exact match).")},
                               {"team", string_arg("Filter by team name (case-insensitive exact match).")}})));
  tools.push_back(tool("vimo_send",
                       "Send a message to another Vimo terminal. Target can be a UUID, grid coordinates "
                       "(e.g. '1,1'), or a name substring.",
                       schema({{"message", string_arg()},
                               {"project", string_arg("Scope name resolution to a single project.")},
                               {"target", string_arg()}},
                              {"target", "message"})));
  tools.push_back(tool("vimo_notify",
                       "Publish a user-broadcast event to Vimo's global event log. Shows up in Notifications + "
                       "system banner.",
                       schema({{"body", string_arg()}, {"severity", severity}, {"title", string_arg()}}, {"title"})));
  tools.push_back(tool("vimo_events_query",
                       "Tail Vimo's event log. Optional filters: since (ISO 8601), type (exact), severity (exact), "
                       "limit (1-500).",
                       schema({{"limit", limit},
                               {"severity", string_arg()},
                               {"since", string_arg()},
                               {"type", string_arg()}})));
  tools.push_back(tool("vimo_read", "Read a Vimo session's terminal output log (ANSI-stripped).",
                       schema({{"project", string_arg()},
                               {"tail", typed("integer", "If set, return only the last N lines.")},
                               {"target", string_arg()}},
                              {"target"})));
  tools.push_back(tool("vimo_broadcast", "Send the same message to every session in a project and/or team.",
                       schema({{"message", string_arg()}, {"project", string_arg()}, {"team", string_arg()}},
                              {"message"})));
  tools.push_back(tool("vimo_config_get",
                       "Read one key from a scoped config file (global | project | project-local).",
                       schema({{"key", string_arg()}, {"scope", string_arg()}}, {"scope", "key"})));
  tools.push_back(tool("vimo_config_set",
                       "Set one key in a scoped config file. String values are best-effort JSON-parsed "
                       "(so \"42\" \u2192 42).",
                       schema({{"key", string_arg()}, {"scope", string_arg()}, {"value", Value::object()}},
                              {"scope", "key", "value"})));
  tools.push_back(tool("vimo_config_list", "Return the full JSON contents of a scoped config file.",
                       schema({{"scope", string_arg("Defaults to 'global'.")}})));
  tools.push_back(tool("vimo_memory_read",
                       "Read the whole markdown memory file for a scope (user | project). Defaults to project.",
                       schema({{"scope", string_arg()}})));
  tools.push_back(tool("vimo_memory_append",
                       "Append a dated + optionally tagged block to a scoped markdown memory file.",
                       schema({{"scope", string_arg()}, {"tags", tags}, {"text", string_arg()}}, {"text"})));
  tools.push_back(tool("vimo_memory_search",
                       "Grep (case-insensitive) across memory files. Scope: user | project | all (default).",
                       schema({{"query", string_arg()}, {"scope", string_arg()}}, {"query"})));
  return tools;
}

// The catalogue never varies: it is built once and each listing copies it.
const Value& catalogue() {
  static const Value built = build_catalogue();
  return built;
}

}  // namespace

Value tool_definitions() { return catalogue(); }

const std::vector<std::string_view>& catalogued_tool_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const Value& t : catalogue()) out.push_back(t.at("name").get_ref<const std::string&>());
    return out;
  }();
  return names;
}

bool is_catalogued(std::string_view name) {
  const auto& names = catalogued_tool_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace vimo::mcp
