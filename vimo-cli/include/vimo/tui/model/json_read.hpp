#pragma once
// Lenient reading of daemon replies: a value of the wrong JSON type counts as missing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::cli::tui {

using json::Value;

// The member `key` of `v` when `v` is an object holding it, else nullptr.
const Value* member(const Value& v, std::string_view key);
// The member `key` when it is a string / an object / an array.
std::optional<std::string_view> string_at(const Value& v, std::string_view key);
const Value* object_at(const Value& v, std::string_view key);
const Value* array_at(const Value& v, std::string_view key);
// The member `key` when it is an integer within the type's range.
std::optional<uint64_t> u64_at(const Value& v, std::string_view key);
std::optional<int64_t> i64_at(const Value& v, std::string_view key);

// The string member, or `fallback` when missing.
std::string string_or(const Value& v, std::string_view key, std::string_view fallback);

}  // namespace vimo::cli::tui
