#pragma once
// The tool bodies, one file per family under src/tools/, each registered by one row in the
// table of src/tool_table.cpp. A body reads its arguments leniently (a member of the wrong
// JSON type counts as missing), returns its success text and throws vimo::Error to fail.
// Session and event tools ask the daemon through runtime_a2a_call (runtime_bridge.hpp) and
// use their file back end only when it returns nullopt.
#include <string>

#include "vimo/json.hpp"
#include "vimo/mcp/runtime_bridge.hpp"
#include "vimo/mcp/tools.hpp"

namespace vimo::mcp::tools {

}  // namespace vimo::mcp::tools
