#pragma once
// How every tool reads its arguments: by exact key, and only when the arguments are an object.
// An optional member of the wrong JSON type counts as absent; a required one fails.
#include <optional>
#include <string>
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::mcp::tools {

// A value's JSON type as error texts name it: "a string", "a number", "a float" (a number the
// reader keeps as floating point), "a boolean", "an array", "an object" or "null".
std::string_view kind_of(const json::Value& v);

// The member `key` when it is a string.
std::optional<std::string> string_argument(const json::Value& arguments, std::string_view key);

// The member `key` when it is a string; fails with "<tool>: missing `<key>`" when there is
// none, and with "<tool>: `<key>` must be a string, not <its type>" for another type.
std::string required_string(const json::Value& arguments, std::string_view key, std::string_view tool);
// The member `key` of any JSON type; when there is none, fails as required_string does.
const json::Value& required_member(const json::Value& arguments, std::string_view key, std::string_view tool);

}  // namespace vimo::mcp::tools
