/*
 * Looks up members of a parsed reply by testing the container, the presence of the key and the
 * type before the value is read.
 */
#include "session_tools/reply_members.hpp"

#include <limits>

namespace vimo::session_tools {

std::optional<int64_t> int64_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Unsigned values are tested first because they also count as integers, and reading 2^63
  // straight as int64_t would give a negative number.
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::string_view string_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  // The view points into the object's own string, so the object must outlive it unchanged.
  return it->get_ref<const std::string&>();
}

}  // namespace vimo::session_tools
