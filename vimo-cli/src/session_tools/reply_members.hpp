#pragma once
// Lenient reads of reply members: the tools take what has the expected type and treat
// anything else as missing, never as an error.
#include <cstdint>
#include <optional>
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::session_tools {

// The member when it is a JSON integer within the signed 64-bit range (no fractions, nothing
// from 2^63 up); nothing when the value is not an object or lacks the member.
std::optional<int64_t> int64_member(const json::Value& object, std::string_view key);

// The member when it is a JSON string, else the empty text.
std::string_view string_member(const json::Value& object, std::string_view key);

}  // namespace vimo::session_tools
