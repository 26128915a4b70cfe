// Every tool with a body: one row per tool, its name exactly as catalogued.
#include <string>
#include <utility>
#include <vector>

#include "tools/tools.hpp"
#include "vimo/error.hpp"
#include "vimo/mcp/catalogue.hpp"

namespace vimo::mcp {

namespace {

struct ToolEntry {
  std::string_view name;
  ToolHandler handler;
};

const std::vector<ToolEntry>& table() {
  static const std::vector<ToolEntry> rows = {
      {"vimo_list", tools::vimo_list},
      {"vimo_send", tools::vimo_send},
      {"vimo_read", tools::vimo_read},
      {"vimo_broadcast", tools::vimo_broadcast},
      {"vimo_notify", tools::vimo_notify},
      {"vimo_events_query", tools::vimo_events_query},
      {"vimo_config_get", tools::vimo_config_get},
      {"vimo_config_set", tools::vimo_config_set},
      {"vimo_config_list", tools::vimo_config_list},
      {"vimo_memory_read", tools::vimo_memory_read},
      {"vimo_memory_append", tools::vimo_memory_append},
      {"vimo_memory_search", tools::vimo_memory_search},
  };
  return rows;
}

ToolResult failure(std::string message) { return ToolResult{std::move(message), true}; }

}  // namespace

ToolHandler find_tool(std::string_view name) {
  for (const auto& row : table())
    if (row.name == name) return row.handler;
  return nullptr;
}

std::vector<std::string_view> registered_tool_names() {
  std::vector<std::string_view> names;
  for (const auto& row : table()) names.push_back(row.name);
  return names;
}

ToolResult call_tool(std::string_view name, const json::Value& arguments) {
  const ToolHandler handler = find_tool(name);
  if (!handler) {
    if (is_catalogued(name)) return failure("tool not available in this build: " + std::string(name));
    return failure("unknown tool: " + std::string(name));
  }
  try {
    return ToolResult{handler(arguments), false};
  } catch (const Error& e) {
    // The outermost message alone: the host shows it to the agent as the failure.
    return failure(e.message());
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace vimo::mcp
