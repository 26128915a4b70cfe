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

std::string required_string(const json::Value& arguments, std::string_view key, std::string_view tool) {
  auto value = string_argument(arguments, key);
  if (!value) throw missing(key, tool);
  return std::move(*value);
}

const json::Value& required_member(const json::Value& arguments, std::string_view key, std::string_view tool) {
  const json::Value* value = json::member(arguments, key);
  if (!value) throw missing(key, tool);
  return *value;
}

}  // namespace vimo::mcp::tools
