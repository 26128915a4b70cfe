#include "tools/arguments.hpp"

#include "vimo/error.hpp"

namespace vimo::mcp::tools {

std::optional<std::string> string_argument(const json::Value& arguments, std::string_view key) {
  const auto text = json::string_member(arguments, key);
  if (!text) return std::nullopt;
  return std::string(*text);
}

namespace {

Error missing(std::string_view key, std::string_view tool) {
  return Error(std::string(tool) + ": missing `" + std::string(key) + "`");
}

}  // namespace

std::string_view kind_of(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_float()) return "a float";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "a string";
}

std::string required_string(const json::Value& arguments, std::string_view key, std::string_view tool) {
  const json::Value& value = required_member(arguments, key, tool);
  if (!value.is_string()) {
    throw Error(std::string(tool) + ": `" + std::string(key) + "` must be a string, not " + std::string(kind_of(value)));
  }
  return value.get<std::string>();
}

const json::Value& required_member(const json::Value& arguments, std::string_view key, std::string_view tool) {
  const json::Value* value = json::member(arguments, key);
  if (!value) throw missing(key, tool);
  return *value;
}

}  // namespace vimo::mcp::tools
