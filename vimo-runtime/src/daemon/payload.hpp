#pragma once
// The ways a request handler reads a member of its payload. Lookups are exact and
// case-sensitive; a payload that is not an object has no members. A member that is absent or
// null takes the default; one of another type (or out of range) fails with vimo::Error
// "field \"<name>\" must be <what it takes>, not <what it is>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::runtime::daemon {

// A string not blank after trimming Unicode white space: the trimmed text. Otherwise throws
// vimo::Error "missing required string field \"<name>\"".
std::string required_string(const json::Value& payload, std::string_view name);
// A string that is not empty, as given: white space is content here (a lone carriage return
// is the Enter key). Otherwise throws as required_string does.
std::string required_string_as_given(const json::Value& payload, std::string_view name);

// Any string, untrimmed (an empty string is a value).
std::optional<std::string> optional_string(const json::Value& payload, std::string_view name);

// A non-negative integer up to 2^64-1, capped at `cap`.
uint64_t capped_count(const json::Value& payload, std::string_view name, uint64_t default_value, uint64_t cap);

// An integer within the signed 64-bit range.
int64_t signed_integer(const json::Value& payload, std::string_view name, int64_t default_value);

// JSON true or false.
bool flag(const json::Value& payload, std::string_view name, bool default_value);

}  // namespace vimo::runtime::daemon
