#pragma once
// Lenient reading of daemon replies: a value of the wrong JSON type counts as missing. The
// console's short names for the member reads of the JSON library.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::cli::tui {

using json::Value;

// The member `key` of `v` when `v` is an object holding it, else nullptr.
using json::member;
// The member `key` when it is a string / an object / an array.
inline std::optional<std::string_view> string_at(const Value& v, std::string_view key) {
  return json::string_member(v, key);
}
inline const Value* object_at(const Value& v, std::string_view key) { return json::object_member(v, key); }
inline const Value* array_at(const Value& v, std::string_view key) { return json::array_member(v, key); }
// The member `key` when it is an integer within the type's range.
inline std::optional<uint64_t> u64_at(const Value& v, std::string_view key) { return json::uint64_member(v, key); }
inline std::optional<int64_t> i64_at(const Value& v, std::string_view key) { return json::int64_member(v, key); }

// The string member, or `fallback` when missing.
inline std::string string_or(const Value& v, std::string_view key, std::string_view fallback) {
  return json::string_member_or(v, key, fallback);
}

}  // namespace vimo::cli::tui
