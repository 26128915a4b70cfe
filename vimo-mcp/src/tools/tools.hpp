#pragma once
// The tools, one file per family under src/tools/, each defining one row per tool (its name,
// description, argument schema and body; tool_row.hpp). A body reads every argument it takes
// through arguments.hpp before it acts (an argument of the wrong JSON type fails, naming it),
// returns its success text and throws vimo::Error to fail.
// Session and event tools ask the daemon through runtime_a2a_call (runtime_bridge.hpp) and
// use their file back end only when it returns nullopt.
#include <filesystem>
#include <optional>
#include <string>

#include "tools/tool_row.hpp"
#include "vimo/json.hpp"
#include "vimo/mcp/runtime_bridge.hpp"
#include "vimo/mcp/tools.hpp"

namespace vimo::mcp::tools {

// sessions.cpp: the terminal sessions of the daemon or of the desktop application.
extern const ToolRow vimo_list_row;
extern const ToolRow vimo_send_row;
extern const ToolRow vimo_read_row;
extern const ToolRow vimo_broadcast_row;

// events.cpp: the event log, through the daemon or <storage root>/events/current.ndjson.
extern const ToolRow vimo_notify_row;
extern const ToolRow vimo_events_query_row;
std::filesystem::path events_log_path();
// vimo_events_query without the daemon, reading the log backwards `block` bytes at a time.
std::string events_query_file(const json::Value& arguments, size_t block);

// config.cpp: scoped JSON configuration files.
extern const ToolRow vimo_config_get_row;
extern const ToolRow vimo_config_set_row;
extern const ToolRow vimo_config_list_row;
// The file of a scope word; throws vimo::Error for an unknown word or a missing project.
std::filesystem::path config_path(const std::string& scope);

// memory.cpp: markdown memory files.
extern const ToolRow vimo_memory_read_row;
extern const ToolRow vimo_memory_append_row;
extern const ToolRow vimo_memory_search_row;
std::filesystem::path memory_path(const std::string& scope);
std::optional<std::filesystem::path> project_memory_path();

}  // namespace vimo::mcp::tools
