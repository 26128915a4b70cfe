// The dispatch: a tool is found by its exact name among the catalogue's rows.
#include <string>
#include <utility>
#include <vector>

#include "tools/tool_row.hpp"
#include "vimo/error.hpp"
#include "vimo/mcp/tools.hpp"

namespace vimo::mcp {

namespace {

ToolResult failure(std::string message) { return ToolResult{std::move(message), true}; }

}  // namespace

ToolHandler find_tool(std::string_view name) {
  for (const ToolRow* row : tool_rows())
    if (row->name == name) return row->handler;
  return nullptr;
}

std::vector<std::string_view> registered_tool_names() {
  std::vector<std::string_view> names;
  for (const ToolRow* row : tool_rows()) names.push_back(row->name);
  return names;
}

ToolResult call_tool(std::string_view name, const json::Value& arguments) {
  const ToolHandler handler = find_tool(name);
  if (!handler) return failure("unknown tool: " + std::string(name));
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
