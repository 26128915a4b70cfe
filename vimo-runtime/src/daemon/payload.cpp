// Reading request payload members by the daemon's conventions, on the shared member readers.
#include "payload.hpp"

#include <algorithm>

#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

std::string required_string(const json::Value& payload, std::string_view name) {
  if (const auto value = json::string_member(payload, name)) {
    const std::string_view trimmed = text::trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  throw Error("missing required string field " + text::quoted(name));
}

std::string required_string_as_given(const json::Value& payload, std::string_view name) {
  if (const auto value = json::string_member(payload, name); value && !value->empty()) return std::string(*value);
  throw Error("missing required string field " + text::quoted(name));
}

std::optional<std::string> optional_string(const json::Value& payload, std::string_view name) {
  if (const auto value = json::string_member(payload, name)) return std::string(*value);
  return std::nullopt;
}

uint64_t capped_count(const json::Value& payload, std::string_view name, uint64_t default_value, uint64_t cap) {
  const auto count = json::uint64_member(payload, name);
  return count ? std::min(*count, cap) : default_value;
}

int64_t signed_integer(const json::Value& payload, std::string_view name, int64_t default_value) {
  return json::int64_member(payload, name).value_or(default_value);
}

bool flag(const json::Value& payload, std::string_view name, bool default_value) {
  return json::bool_member(payload, name).value_or(default_value);
}

}  // namespace vimo::runtime::daemon
