#pragma once
// How every tool reads its arguments: leniently, by exact key, and only when the arguments are
// an object; a member of the wrong JSON type counts as absent.
#include <optional>
#include <string>
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::mcp::tools {

// The member `key` when it is a string.
std::optional<std::string> string_argument(const json::Value& arguments, std::string_view key);

// The member `key` when it is a string; otherwise fails with "<tool>: missing `<key>`".
std::string required_string(const json::Value& arguments, std::string_view key, std::string_view tool);
// The member `key` of any JSON type; when there is none, fails as required_string does.
const json::Value& required_member(const json::Value& arguments, std::string_view key, std::string_view tool);

}  // namespace vimo::mcp::tools
