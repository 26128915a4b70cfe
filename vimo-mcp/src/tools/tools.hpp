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

// sessions.cpp: the terminal sessions of the daemon or of the desktop application.
std::string vimo_list(const json::Value& arguments);
std::string vimo_send(const json::Value& arguments);
std::string vimo_read(const json::Value& arguments);
std::string vimo_broadcast(const json::Value& arguments);

}  // namespace vimo::mcp::tools
