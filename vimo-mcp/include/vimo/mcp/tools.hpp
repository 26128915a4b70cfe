#pragma once
// The tool dispatcher and the seam every tool family plugs into.
//
// A tool is one row in its family's file (src/tools/tool_row.hpp), its handler beside its
// schema: the handler reads its own arguments (any JSON value, passed unchanged from
// "tools/call"), returns its success text, and throws vimo::Error to fail; the error's
// outermost message alone becomes the failure text.
#include <string>
#include <string_view>
#include <vector>

#include "vimo/json.hpp"

namespace vimo::mcp {

using ToolHandler = std::string (*)(const json::Value& arguments);

// What a "tools/call" result carries: the text and whether it reports a failure.
// `newest_last`: the text ends in what was asked for (the last lines of a log), so a text too
// long for one answer loses its start instead of its end.
struct ToolResult {
  std::string text;
  bool is_error = false;
  bool newest_last = false;
};

// The handler registered for exactly this name, or nullptr.
ToolHandler find_tool(std::string_view name);
// Every registered name, in catalogue order.
std::vector<std::string_view> registered_tool_names();

// Runs the tool named exactly `name`. An unknown name (the empty one included) fails with
// "unknown tool: <name>".
ToolResult call_tool(std::string_view name, const json::Value& arguments);

}  // namespace vimo::mcp
