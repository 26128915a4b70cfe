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

const ToolRow* find_row(std::string_view name) {
  for (const ToolRow* row : tool_rows())
    if (row->name == name) return row;
  return nullptr;
}

}  // namespace

ToolHandler find_tool(std::string_view name) {
  const ToolRow* row = find_row(name);
  return row ? row->handler : nullptr;
}

std::vector<std::string_view> registered_tool_names() {
  std::vector<std::string_view> names;
  for (const ToolRow* row : tool_rows()) names.push_back(row->name);
  return names;
}

ToolResult call_tool(std::string_view name, const json::Value& arguments) {
  const ToolRow* row = find_row(name);
  if (!row) return failure("unknown tool: " + std::string(name));
  try {
    std::string text = row->handler(arguments);
    return ToolResult{std::move(text), false, row->asks_for_newest && row->asks_for_newest(arguments)};
  } catch (const Error& e) {
    // The outermost message alone: the host shows it to the agent as the failure.
    return failure(e.message());
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace vimo::mcp
