// The payload conventions, each over a table of member values.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "payload.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon {
namespace {


// {"v": <value>}; "absent" leaves the member out.
json::Value payload_with(std::string_view value) {
  // The marker is tested before parsing because it is not JSON. Other arguments must be valid JSON
  // text, so a string value carries its own quotes, as in R"("x")".
  if (value == "absent") return json::Value::object();
  return json::parse(std::string(R"({"v":)") + std::string(value) + "}");
}

TEST(RequiredString, TrimmedTextOrError) {
  // Trimming goes beyond ASCII: the parser turns the escapes into U+00A0 here and U+3000 below,
  // and both are removed at the ends. The space inside "a b" stays.
  EXPECT_EQ(required_string(payload_with(R"("  abc \u00a0")"), "v"), "abc");
  EXPECT_EQ(required_string(payload_with(R"("\u3000a b\n")"), "v"), "a b");
  // Absent, null, empty, blank and wrongly typed values share one message, so a caller cannot tell
  // them apart by the text.
  for (const char* bad : {"absent", "null", R"("")", R"("  \t\n\u2028")", "5", "true", R"(["x"])", R"({"x":"y"})"}) {
    try {
      required_string(payload_with(bad), "v");
      // Reached only when nothing was thrown. ADD_FAILURE is not fatal, so the remaining values
      // are still tried.
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "missing required string field \"v\"") << bad;
    }
  }
  try {
    // The payload is an array whose element equals the field name. An element is not a member, so
    // the field still counts as missing.
    required_string(json::parse(R"(["target"])"), "target");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "missing required string field \"target\"");
  }
}

TEST(RequiredString, AsGivenKeepsWhiteSpace) {
  // A lone carriage return is accepted here although required_string would trim it to nothing and
  // refuse it. Only the empty string is too short.
  EXPECT_EQ(required_string_as_given(payload_with(R"("\r")"), "v"), "\r");
  EXPECT_EQ(required_string_as_given(payload_with(R"("  a\n\n")"), "v"), "  a\n\n");
  for (const char* bad : {"absent", "null", R"("")", "5", R"(["x"])"}) {
    try {
      required_string_as_given(payload_with(bad), "v");
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "missing required string field \"v\"") << bad;
    }
  }
}

// A member of the wrong type is refused, naming it and what it holds; absent and null are the
// default.
std::string refusal(const std::function<void()>& read) {
  // A reader that does not throw gives "accepted", which matches no expected message, so the
  // comparison fails and shows why. Exceptions other than Error pass through to the test.
  try {
    read();
  } catch (const Error& e) {
    return e.message();
  }
  return "accepted";
}

TEST(OptionalString, ExactTextOrAbsent) {
  EXPECT_EQ(optional_string(payload_with(R"("  x ")"), "v"), "  x ");
  EXPECT_EQ(optional_string(payload_with(R"("")"), "v"), "");
  for (const char* absent : {"absent", "null"}) EXPECT_FALSE(optional_string(payload_with(absent), "v")) << absent;
  EXPECT_FALSE(optional_string(json::parse(R"({"V":"x"})"), "v"));  // case-sensitive
  // A payload that is itself null has no members, so the read gives absent, not an error.
  EXPECT_FALSE(optional_string(json::Value(nullptr), "v"));
  // A number is reported by its value, while other wrong types are reported by the name of the
  // type.
  for (const auto& [value, found] : std::vector<std::pair<const char*, const char*>>{
           {"1", "1"}, {"false", "a boolean"}, {"[]", "an array"}, {"{}", "an object"}})
    EXPECT_EQ(refusal([&] { optional_string(payload_with(value), "v"); }),
              std::string("field \"v\" must be a string, not ") + found);
}

TEST(CappedCount, TableOfValues) {
  struct Case {
    const char* value;
    uint64_t want;
  };
  // The default is 80 and the cap 500. Zero is kept and not taken as absent, 500 passes unchanged,
  // and 501 or the largest uint64_t is lowered to 500 without an error.
  for (const Case c : {Case{"absent", 80}, Case{"null", 80}, Case{"0", 0}, Case{"7", 7}, Case{"500", 500},
                       Case{"501", 500}, Case{"18446744073709551615", 500}})
    EXPECT_EQ(capped_count(payload_with(c.value), "v", 80, 500), c.want) << c.value;
  EXPECT_EQ(capped_count(json::Value{{"v", int64_t{12}}}, "v", 80, 500), 12u);  // built in code as a signed integer
  const std::string range = "field \"v\" must be an integer from 0 to 18446744073709551615, not ";
  // Only values too large for the cap are lowered; those outside uint64_t are refused. The first
  // is 2^64, one past the limit, and is reported in floating-point form. A negative count is
  // refused, not raised to 0.
  for (const auto& [value, said] : std::vector<std::pair<const char*, std::string>>{
           {"18446744073709551616", range + "1.8446744073709552e+19"},
           {"-3", range + "-3"},
           {"2.5", range + "2.5"},
           {R"("10")", "field \"v\" must be an integer, not a string"},
           {"true", "field \"v\" must be an integer, not a boolean"}})
    EXPECT_EQ(refusal([&] { capped_count(payload_with(value), "v", 80, 500); }), said) << value;
}

TEST(SignedInteger, TableOfValues) {
  struct Case {
    const char* value;
    int64_t want;
  };
  // There is no cap here, so both ends of int64_t come back exactly. The default 9 differs from
  // the other inputs, so a value wrongly taken as absent would show.
  for (const Case c : {Case{"absent", 9}, Case{"null", 9}, Case{"0", 0}, Case{"-3", -3}, Case{"42", 42},
                       Case{"9223372036854775807", INT64_MAX}, Case{"-9223372036854775808", INT64_MIN}})
    EXPECT_EQ(signed_integer(payload_with(c.value), "v", 9), c.want) << c.value;
  const std::string range =
      "field \"v\" must be an integer from -9223372036854775808 to 9223372036854775807, not ";
  // The first value is one past INT64_MAX. It still fits an unsigned 64-bit integer, and the
  // message shows its digits exactly.
  for (const auto& [value, said] : std::vector<std::pair<const char*, std::string>>{
           {"9223372036854775808", range + "9223372036854775808"},
           {"1.5", range + "1.5"},
           {R"("4")", "field \"v\" must be an integer, not a string"},
           {"false", "field \"v\" must be an integer, not a boolean"}})
    EXPECT_EQ(refusal([&] { signed_integer(payload_with(value), "v", 9); }), said) << value;
}

TEST(Flag, OnlyBooleansAreTaken) {
  // Both defaults are tried so that a reader that ignored the member and returned the default
  // would fail for one of them.
  for (const bool d : {true, false}) {
    EXPECT_TRUE(flag(payload_with("true"), "v", d));
    EXPECT_FALSE(flag(payload_with("false"), "v", d));
    for (const char* absent : {"absent", "null"}) EXPECT_EQ(flag(payload_with(absent), "v", d), d) << absent;
    // There is no truthiness: 1, 0 and the string "false" are refused whichever default is given.
    for (const auto& [value, found] : std::vector<std::pair<const char*, const char*>>{
             {"1", "1"}, {"0", "0"}, {R"("false")", "a string"}, {"[]", "an array"}})
      EXPECT_EQ(refusal([&] { flag(payload_with(value), "v", d); }),
                std::string("field \"v\" must be a boolean, not ") + found)
          << value;
  }
}

}  // namespace
}  // namespace vimo::runtime::daemon
