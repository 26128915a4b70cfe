#pragma once
// One MCP tool in one row: its name, its one-line description for the agent, the JSON Schema
// of its arguments (announced only, never enforced) and its body. Each family file defines
// the rows of its tools; the catalogue lists them in its order and call_tool dispatches on
// them.
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/mcp/tools.hpp"

namespace vimo::mcp {

struct ToolRow {
  std::string_view name;
  std::string_view description;
  json::Value (*input_schema)();
  ToolHandler handler;
  // True for arguments that ask for the newest end of a text (a tail); none: never.
  bool (*asks_for_newest)(const json::Value& arguments) = nullptr;
};

// Every tool's row, in catalogue order.
const std::vector<const ToolRow*>& tool_rows();

// The pieces of the argument schemas.
namespace schema {

// {"description": …, "type": …}; without a description when it is empty.
json::Value typed(std::string_view type, std::string_view description = {});
json::Value string_arg(std::string_view description = {});
// {"properties": …, "required": […], "type": "object"}: `required` keeps its given order, and
// a tool without required arguments has no member "required" at all.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> properties,
                   std::initializer_list<const char*> required = {});

}  // namespace schema

}  // namespace vimo::mcp
