#pragma once
// The environment variables that steer the board tools.
#include <optional>
#include <string>
#include <string_view>

namespace vimo::cli::board_tools {

// True when VIMO_PROFILE, VIMO_RUNTIME_SOCKET or VIMO_RUNTIME_ID holds at least one byte
// (any bytes: the value need not be text). Such a process runs under a runtime profile.
bool runtime_env_forced();

// The variable's value when it is set and valid UTF-8, the empty value included.
std::optional<std::string> env_text(const char* name);

}  // namespace vimo::cli::board_tools
