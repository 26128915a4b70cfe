#pragma once
// The tool bodies, one file per family under src/tools/, each registered by one row in the
// table of src/tool_table.cpp. A body reads its arguments leniently (a member of the wrong
// JSON type counts as missing), returns its success text and throws vimo::Error to fail.
// Session and event tools ask the daemon through runtime_a2a_call (runtime_bridge.hpp) and
// use their file back end only when it returns nullopt.
#include <filesystem>
#include <optional>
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

// events.cpp: the event log, through the daemon or <storage root>/events/current.ndjson.
std::string vimo_notify(const json::Value& arguments);
std::string vimo_events_query(const json::Value& arguments);
std::filesystem::path events_log_path();
// vimo_events_query without the daemon, reading the log backwards `block` bytes at a time.
std::string events_query_file(const json::Value& arguments, size_t block);

// config.cpp: scoped JSON configuration files.
std::string vimo_config_get(const json::Value& arguments);
std::string vimo_config_set(const json::Value& arguments);
std::string vimo_config_list(const json::Value& arguments);
// The file of a scope word; throws vimo::Error for an unknown word or a missing project.
std::filesystem::path config_path(const std::string& scope);

// memory.cpp: markdown memory files.
std::string vimo_memory_read(const json::Value& arguments);
std::string vimo_memory_append(const json::Value& arguments);
std::string vimo_memory_search(const json::Value& arguments);
std::filesystem::path memory_path(const std::string& scope);
std::optional<std::filesystem::path> project_memory_path();

}  // namespace vimo::mcp::tools
