#pragma once
// The environment variables that steer the board tools.
#include <optional>
#include <string>
#include <string_view>

namespace vimo::cli::board_tools {

// The variable's value when it is set and valid UTF-8, the empty value included.
std::optional<std::string> env_text(const char* name);

}  // namespace vimo::cli::board_tools
