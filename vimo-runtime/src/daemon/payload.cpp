// Reading request payload members by the daemon's conventions, on the shared member readers.
#include "payload.hpp"

#include <algorithm>

#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

namespace {

// The member, unless it is absent or null.
const json::Value* given(const json::Value& payload, std::string_view name) {
  const json::Value* value = json::member(payload, name);
  return value && !value->is_null() ? value : nullptr;
}

// What a refusal says the member was: a number by its text, any other value by its type.
std::string found(const json::Value& value) {
  // given() has already filtered out null, which leaves an object for the last return.
  if (value.is_number()) return json::compact(value);
  if (value.is_boolean()) return "a boolean";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "an array";
  return "an object";
}

// Never returns, so callers may use the checked value right after it. A "limit" of -3 read by
// capped_count gives: field "limit" must be an integer from 0 to 18446744073709551615, not -3.
[[noreturn]] void wrong_type(std::string_view name, std::string_view expected, const json::Value& value) {
  throw Error("field " + text::quoted(name) + " must be " + std::string(expected) + ", not " + found(value));
}

}  // namespace

// Absent, of another type and blank all give the same message, unlike the readers below that name
// the type found.
std::string required_string(const json::Value& payload, std::string_view name) {
  if (const auto value = json::string_member(payload, name)) {
    const std::string_view trimmed = text::trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  throw Error("missing required string field " + text::quoted(name));
}

std::string required_string_as_given(const json::Value& payload, std::string_view name) {
  // Only emptiness is refused: a lone "\r" comes back unchanged, where required_string would trim
  // it away and throw.
  if (const auto value = json::string_member(payload, name); value && !value->empty()) return std::string(*value);
  throw Error("missing required string field " + text::quoted(name));
}

std::optional<std::string> optional_string(const json::Value& payload, std::string_view name) {
  const json::Value* value = given(payload, name);
  if (!value) return std::nullopt;
  if (!value->is_string()) wrong_type(name, "a string", *value);
  return value->get<std::string>();
}

uint64_t capped_count(const json::Value& payload, std::string_view name, uint64_t default_value, uint64_t cap) {
  const json::Value* value = given(payload, name);
  // The default is returned without the cap: with a default of 500 and a cap of 100, an absent
  // member gives 500 and a given 5000 gives 100.
  if (!value) return default_value;
  const auto count = json::as_uint64(*value);
  // The range is spelled out only for a number, since for another type the type alone is the
  // mistake.
  if (!count) wrong_type(name, value->is_number() ? "an integer from 0 to 18446744073709551615" : "an integer", *value);
  return std::min(*count, cap);
}

// Nothing is clamped here: 9223372036854775808, one past the maximum, throws.
int64_t signed_integer(const json::Value& payload, std::string_view name, int64_t default_value) {
  const json::Value* value = given(payload, name);
  if (!value) return default_value;
  const auto integer = json::as_int64(*value);
  if (!integer)
    wrong_type(name, value->is_number() ? "an integer from -9223372036854775808 to 9223372036854775807" : "an integer", *value);
  return *integer;
}

bool flag(const json::Value& payload, std::string_view name, bool default_value) {
  const json::Value* value = given(payload, name);
  if (!value) return default_value;
  // No conversion is made: 1 and "true" are refused as well.
  if (!value->is_boolean()) wrong_type(name, "a boolean", *value);
  return value->get<bool>();
}

}  // namespace vimo::runtime::daemon
