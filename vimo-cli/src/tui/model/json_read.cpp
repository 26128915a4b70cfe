/*
 * Reads members of JSON values without throwing when a key is absent or its value has another
 * type: such cases come back as null, nullopt or the caller's fallback. The typed readers all go
 * through one lookup, which also accepts a non-object. Pointers and string views refer into the
 * value passed in, so it must outlive them.
 */
#include "vimo/tui/model/json_read.hpp"

namespace vimo::cli::tui {

const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string_view> string_at(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

const Value* object_at(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_object() ? m : nullptr;
}

const Value* array_at(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_array() ? m : nullptr;
}

std::optional<uint64_t> u64_at(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  if (m->is_number_integer() && m->get<int64_t>() >= 0) return uint64_t(m->get<int64_t>());
  return std::nullopt;
}

// The unsigned branch comes first because the JSON library also reports unsigned numbers as
// integers; without it, 9223372036854775808 would come back negative instead of as nullopt.
std::optional<int64_t> i64_at(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (!m) return std::nullopt;
  if (m->is_number_unsigned()) {
    const uint64_t u = m->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(u);
  }
  if (m->is_number_integer()) return m->get<int64_t>();
  return std::nullopt;
}

std::string string_or(const Value& v, std::string_view key, std::string_view fallback) {
  return std::string(string_at(v, key).value_or(fallback));
}

}  // namespace vimo::cli::tui
