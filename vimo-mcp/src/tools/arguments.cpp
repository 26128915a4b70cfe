/*
 * Turns members of a JSON arguments value into typed C++ values, throwing an Error that names the
 * tool and the key when one does not fit. Required readers go through required_member, which
 * refuses only an absent key; optional ones go through given, which takes null as absent too. The
 * stricter readers call the plain string ones first, so the type is settled before the content is
 * looked at.
 */
#include "tools/arguments.hpp"

#include <algorithm>

#include "vimo/error.hpp"
#include "vimo/text.hpp"

namespace vimo::mcp::tools {

namespace {

Error missing(std::string_view key, std::string_view tool) {
  return Error(std::string(tool) + ": missing `" + std::string(key) + "`");
}

Error wrong_type(std::string_view tool, std::string_view key, std::string_view expected, const json::Value& given) {
  return Error(std::string(tool) + ": `" + std::string(key) + "` must be " + std::string(expected) + ", not " +
               std::string(kind_of(given)));
}

// The member, unless it is absent or null.
const json::Value* given(const json::Value& arguments, std::string_view key) {
  const json::Value* value = json::member(arguments, key);
  return value && !value->is_null() ? value : nullptr;
}

}  // namespace

std::string_view kind_of(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  // is_number holds for floats too, so this test has to come before it.
  if (v.is_number_float()) return "a float";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "a string";
}

std::string required_string(const json::Value& arguments, std::string_view key, std::string_view tool) {
  // A null member counts as present here, so it fails as "must be a string, not null" and not as
  // missing.
  const json::Value& value = required_member(arguments, key, tool);
  if (!value.is_string()) throw wrong_type(tool, key, "a string", value);
  return value.get<std::string>();
}

std::string required_text(const json::Value& arguments, std::string_view key, std::string_view tool) {
  std::string value = required_string(arguments, key, tool);
  if (text::trim(value).empty()) throw Error(std::string(tool) + ": `" + std::string(key) + "` must not be blank");
  return value;
}

const json::Value& required_member(const json::Value& arguments, std::string_view key, std::string_view tool) {
  const json::Value* value = json::member(arguments, key);
  if (!value) throw missing(key, tool);
  return *value;
}

std::optional<std::string> optional_string(const json::Value& arguments, std::string_view key, std::string_view tool) {
  const json::Value* value = given(arguments, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw wrong_type(tool, key, "a string", *value);
  return value->get<std::string>();
}

std::optional<std::string> optional_choice(const json::Value& arguments, std::string_view key, std::string_view tool,
                                           std::initializer_list<std::string_view> allowed) {
  auto value = optional_string(arguments, key, tool);
  // An absent value leaves before the search, which would otherwise dereference an empty optional.
  if (!value || std::find(allowed.begin(), allowed.end(), *value) != allowed.end()) return value;
  std::string words;
  // The first word finds `words` empty and brings "one of "; later ones bring the comma.
  for (const std::string_view word : allowed) words += (words.empty() ? "one of " : ", ") + text::quoted(word);
  throw refused(tool, key, words, *value);
}

// The value is written as JSON, so a refused string appears in quotes with its escapes.
Error refused(std::string_view tool, std::string_view key, std::string_view allowed, const json::Value& given) {
  return Error(std::string(tool) + ": `" + std::string(key) + "` must be " + std::string(allowed) + ", not " +
               json::compact(given));
}

const json::Value* optional_integer(const json::Value& arguments, std::string_view key, std::string_view tool) {
  const json::Value* value = given(arguments, key);
  // A number written 3.0 is held as a float and so is refused, whole or not.
  if (value && !value->is_number_integer()) throw wrong_type(tool, key, "an integer", *value);
  return value;
}

std::optional<std::vector<std::string>> optional_strings(const json::Value& arguments, std::string_view key,
                                                         std::string_view tool) {
  const json::Value* value = given(arguments, key);
  // An empty array passes this test and gives an empty vector, which callers can tell from
  // nullopt.
  if (!value) return std::nullopt;
  if (!value->is_array()) throw wrong_type(tool, key, "an array", *value);
  std::vector<std::string> out;
  for (const auto& element : *value) {
    // Each earlier element was pushed, so out.size() is the index of this one: for ["a", 5] the
    // error names `key[1]`.
    if (!element.is_string()) throw wrong_type(tool, std::string(key) + "[" + std::to_string(out.size()) + "]", "a string", element);
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<std::string> string_field(const json::Value& record, std::string_view key) {
  const auto text = json::string_member(record, key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace vimo::mcp::tools
