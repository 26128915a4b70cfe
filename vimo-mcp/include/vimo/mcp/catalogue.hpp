#pragma once
// The tools announced in "tools/list": twelve, in a fixed order, each with its description
// and the JSON Schema of its arguments. The schemas are announced only, never enforced:
// each tool reads its own arguments.
#include <string_view>
#include <vector>

#include "vimo/json.hpp"

namespace vimo::mcp {

// The array of tool objects {description, inputSchema, name}, in catalogue order.
json::Value tool_definitions();

// The twelve names, in catalogue order.
const std::vector<std::string_view>& catalogued_tool_names();
bool is_catalogued(std::string_view name);

}  // namespace vimo::mcp
