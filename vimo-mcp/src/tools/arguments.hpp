#pragma once
// How every tool reads its arguments: by exact key, and only when the arguments are an object.
// An argument of the wrong JSON type fails and names itself, whether it is required or not; an
// optional one that is absent or null is not given.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/error.hpp"
#include "vimo/json.hpp"

namespace vimo::mcp::tools {

// A value's JSON type as error texts name it: "a string", "a number", "a float" (a number
// written with a fraction or an exponent, or too large to be held exactly), "a boolean", "an
// array", "an object" or "null".
std::string_view kind_of(const json::Value& v);

// The member `key` when it is a string; fails with "<tool>: missing `<key>`" when there is
// none, and with "<tool>: `<key>` must be a string, not <its type>" for another type.
std::string required_string(const json::Value& arguments, std::string_view key, std::string_view tool);
// As required_string, and the text must hold more than white space: fails with "<tool>:
// `<key>` must not be blank". The text comes back as given.
std::string required_text(const json::Value& arguments, std::string_view key, std::string_view tool);
// The member `key` of any JSON type; when there is none, fails as required_string does.
const json::Value& required_member(const json::Value& arguments, std::string_view key, std::string_view tool);

// Optional arguments: none when absent or null; a member of another type fails with
// "<tool>: `<key>` must be <the type>, not <its type>".
std::optional<std::string> optional_string(const json::Value& arguments, std::string_view key, std::string_view tool);
// As optional_string, and one of `allowed`: another text fails with "<tool>: `<key>` must be
// one of \"a\", \"b\", not \"x\"".
std::optional<std::string> optional_choice(const json::Value& arguments, std::string_view key, std::string_view tool,
                                           std::initializer_list<std::string_view> allowed);
// A value outside what an argument takes: "<tool>: `<key>` must be <allowed>, not <the value
// as JSON>".
Error refused(std::string_view tool, std::string_view key, std::string_view allowed, const json::Value& given);
// A JSON integer, signed or unsigned 64 bits: the member itself, whose range is the tool's.
const json::Value* optional_integer(const json::Value& arguments, std::string_view key, std::string_view tool);
// An array of strings; an element of another type fails with "<tool>: `<key>[i]` must be a
// string, not <its type>".
std::optional<std::vector<std::string>> optional_strings(const json::Value& arguments, std::string_view key,
                                                         std::string_view tool);

// A member of a record the daemon sent when it is a string; records are read leniently.
std::optional<std::string> string_field(const json::Value& record, std::string_view key);

}  // namespace vimo::mcp::tools
