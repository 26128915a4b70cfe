// The payload conventions, each over a table of member values.
#include <gtest/gtest.h>

#include "payload.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon {
namespace {


// {"v": <value>}; "absent" leaves the member out.
json::Value payload_with(std::string_view value) {
  if (value == "absent") return json::Value::object();
  return json::parse(std::string(R"({"v":)") + std::string(value) + "}");
}

TEST(RequiredString, TrimmedTextOrError) {
  EXPECT_EQ(required_string(payload_with(R"("  abc \u00a0")"), "v"), "abc");
  EXPECT_EQ(required_string(payload_with(R"("\u3000a b\n")"), "v"), "a b");
  for (const char* bad : {"absent", "null", R"("")", R"("  \t\n\u2028")", "5", "true", R"(["x"])", R"({"x":"y"})"}) {
    try {
      required_string(payload_with(bad), "v");
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "missing required string field \"v\"") << bad;
    }
  }
  try {
    required_string(json::parse(R"(["target"])"), "target");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "missing required string field \"target\"");
  }
}

TEST(RequiredString, AsGivenKeepsWhiteSpace) {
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

TEST(OptionalString, ExactTextOrAbsent) {
  EXPECT_EQ(optional_string(payload_with(R"("  x ")"), "v"), "  x ");
  EXPECT_EQ(optional_string(payload_with(R"("")"), "v"), "");
  for (const char* other : {"absent", "null", "1", "false", "[]", "{}"})
    EXPECT_FALSE(optional_string(payload_with(other), "v")) << other;
  EXPECT_FALSE(optional_string(json::parse(R"({"V":"x"})"), "v"));  // case-sensitive
  EXPECT_FALSE(optional_string(json::Value(nullptr), "v"));
}

TEST(CappedCount, TableOfValues) {
  struct Case {
    const char* value;
    uint64_t want;
  };
  for (const Case c : {Case{"absent", 80}, Case{"0", 0}, Case{"7", 7}, Case{"500", 500}, Case{"501", 500},
                       Case{"18446744073709551615", 500}, Case{"18446744073709551616", 80}, Case{"-3", 80},
                       Case{"10.0", 80}, Case{"2.5", 80}, Case{"1e2", 80}, Case{R"("10")", 80}, Case{"null", 80},
                       Case{"true", 80}})
    EXPECT_EQ(capped_count(payload_with(c.value), "v", 80, 500), c.want) << c.value;
  EXPECT_EQ(capped_count(json::Value{{"v", int64_t{12}}}, "v", 80, 500), 12u);  // built in code as a signed integer
}

TEST(SignedInteger, TableOfValues) {
  struct Case {
    const char* value;
    int64_t want;
  };
  for (const Case c : {Case{"absent", 9}, Case{"0", 0}, Case{"-3", -3}, Case{"42", 42},
                       Case{"9223372036854775807", INT64_MAX}, Case{"-9223372036854775808", INT64_MIN},
                       Case{"9223372036854775808", 9}, Case{"1.5", 9}, Case{"-2.0", 9}, Case{R"("4")", 9},
                       Case{"null", 9}, Case{"false", 9}})
    EXPECT_EQ(signed_integer(payload_with(c.value), "v", 9), c.want) << c.value;
}

TEST(Flag, OnlyBooleansChangeTheDefault) {
  for (const bool d : {true, false}) {
    EXPECT_TRUE(flag(payload_with("true"), "v", d));
    EXPECT_FALSE(flag(payload_with("false"), "v", d));
    for (const char* other : {"absent", "null", "1", "0", R"("false")", R"("true")", "[]"})
      EXPECT_EQ(flag(payload_with(other), "v", d), d) << other;
  }
}

}  // namespace
}  // namespace vimo::runtime::daemon
