/*
 * Pins down the JSON layer as its callers see it: fault texts with line and column, number kinds,
 * record decoding, skipping, writing and member lookups. Fault tests run tables of inputs through
 * helpers that turn a thrown ParseError into its text, so one string comparison checks both the
 * fault and its place. Record tests go through decode_record, whose field callbacks fill a local
 * captured by reference. The random writer test takes dump as its reference.
 */
#include <gtest/gtest.h>

#include <optional>
#include <functional>
#include <random>
#include <vector>
#include <string>

#include "vimo/json.hpp"

using vimo::json::Field;
using vimo::json::ParseError;
using vimo::json::Reader;
using vimo::json::Value;

namespace {

// An input that parses gives "(no error)", so a row that is wrongly accepted fails with a readable
// difference.
std::string parse_error(std::string_view text) {
  try {
    vimo::json::parse(text);
  } catch (const ParseError& e) {
    return e.what();
  }
  return "(no error)";
}

struct SyntaxCase {
  std::string input;
  std::string error;
};

TEST(JsonParse, SyntaxFaultsCarryTheirPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} a", "trailing characters at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"{\n  \"a\": ?}", "expected value at line 2 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.input), c.error) << c.input;
}

// The 128th opening bracket is refused as soon as it is read, hence column 128 although the
// closing brackets follow.
TEST(JsonParse, NestingLimitAccepts127LevelsAndRefuses128) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_NO_THROW(vimo::json::parse(ok));
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, NumbersKeepTheirKind) {
  // 2^64 - 1 is the largest integer kept exact; one more, below, becomes a floating point number
  // instead of an error.
  EXPECT_TRUE(vimo::json::parse("18446744073709551615").is_number_unsigned());
  EXPECT_EQ(vimo::json::parse("18446744073709551615").get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(vimo::json::parse("-9223372036854775808").get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(vimo::json::parse("18446744073709551616").is_number_float());
  EXPECT_TRUE(vimo::json::parse("1.0").is_number_float());
  // "-0" is an integer in JSON: the integer 0, whatever reads it.
  EXPECT_TRUE(vimo::json::parse("-0").is_number_unsigned());
  EXPECT_EQ(vimo::json::parse("-0"), vimo::json::parse("0"));
  EXPECT_EQ(vimo::json::decode("-0", [](vimo::json::Reader& r) { return r.u32(); }), 0u);
  EXPECT_TRUE(vimo::json::parse("-0.0").is_number_float());
  EXPECT_TRUE(vimo::json::parse("-1").is_number_integer());
}

TEST(JsonParse, ValuesAndEscapes) {
  const Value v = vimo::json::parse(" {\"b\":[true,false,null],\"a\":\"\\u00e9\\ud83d\\ude00\\n\"} ");
  EXPECT_EQ(v.dump(), "{\"a\":\"é😀\\n\",\"b\":[true,false,null]}");
  // A repeated key inside a free-form value keeps the last value.
  EXPECT_EQ(vimo::json::parse("{\"a\":1,\"a\":2}").dump(), "{\"a\":2}");
}

// A record like the runtime response, decoded with the record helper.
struct Response {
  std::string request_id;
  // Stays 1 when the text has no `version`, since the callback that would set it is then not
  // called.
  uint32_t version = 1;
  bool ok = false;
  std::optional<Value> data;
  std::optional<std::pair<std::string, std::string>> error;
};

// Reads on from the outer callback's reader, so positions count through the whole text: an error
// body without `message` is reported at column 48 of the response, not at a column of its own.
std::pair<std::string, std::string> decode_error_body(Reader& r) {
  std::pair<std::string, std::string> out;
  vimo::json::decode_record(r, "RuntimeError",
                            {{"code", true, [&](Reader& x) { out.first = x.string(); }},
                             {"message", true, [&](Reader& x) { out.second = x.string(); }}},
                            2);
  return out;
}

// The order of the field list matters, as the array form matches elements to it by position. For
// `data` and `error`, null() comes first and takes a null, so the optional stays empty just as for
// a missing field.
Response decode_response(std::string_view text) {
  return vimo::json::decode(text, [](Reader& r) {
    Response out;
    vimo::json::decode_record(
        r, "RuntimeResponse",
        {{"request_id", true, [&](Reader& x) { out.request_id = x.string(); }},
         {"version", false, [&](Reader& x) { out.version = x.u32(); }},
         {"ok", true, [&](Reader& x) { out.ok = x.boolean(); }},
         {"data", false, [&](Reader& x) { if (!x.null()) out.data = x.value(); }},
         {"error", false, [&](Reader& x) { if (!x.null()) out.error = decode_error_body(x); }}},
        3);
    return out;
  });
}

std::string response_error(std::string_view text) {
  try {
    decode_response(text);
  } catch (const ParseError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(JsonRecord, DecodesObjectAndArrayForms) {
  Response r = decode_response("{\"ok\":true,\"request_id\":\"x\",\"extra\":{\"deep\":[1,{}]}}");
  EXPECT_EQ(r.request_id, "x");
  EXPECT_EQ(r.version, 1u);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.data);
  EXPECT_FALSE(r.error);

  // The same record by position: request_id, version, ok, data, error, with the error body in
  // array form as well.
  r = decode_response("[\"y\",1,false,null,[\"c\",\"m\"]]");
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->second, "m");

  r = decode_response("{\"request_id\":\"x\",\"ok\":true,\"data\":null,\"error\":null}");
  EXPECT_FALSE(r.data);
  EXPECT_FALSE(r.error);
}

TEST(JsonRecord, DecoderFaults) {
  // A missing field is reported at the closing brace, a repeated one at its second key, where a
  // free-form value would keep the last. A wrong kind is an "invalid type"; an integer outside
  // u32, such as -1 or 4294967296 (2^32), is an "invalid value". `["a"]` gives length 2, not 1:
  // `version` at index 1 may be left out, `ok` at index 2 may not.
  const SyntaxCase cases[] = {
      {"{\"request_id\":\"a\"}", "missing field `ok` at line 1 column 18"},
      {"{\"ok\":true,\"ok\":true}", "duplicate field `ok` at line 1 column 15"},
      {"{\"request_id\":\"a\",\"ok\":\"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {"{\"request_id\":\"a\",\"ok\":true,\"version\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 40"},
      {"{\"request_id\":\"a\",\"ok\":true,\"version\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 48"},
      {"{\"request_id\":\"a\",\"ok\":true,\"version\":1.0}", "invalid type: floating point `1.0`, expected u32 at line 1 column 41"},
      {"{\"request_id\":\"a\",\"ok\":true,\"version\":null}", "invalid type: null, expected u32 at line 1 column 42"},
      {"{\"request_id\":[1],\"ok\":true}", "invalid type: sequence, expected a string at line 1 column 14"},
      {"{\"request_id\":\"a\",\"ok\":true,\"error\":{\"code\":\"c\"}}", "missing field `message` at line 1 column 48"},
      {"[]", "invalid length 0, expected struct RuntimeResponse with 5 elements at line 1 column 2"},
      {"[\"a\"]", "invalid length 2, expected struct RuntimeResponse with 5 elements at line 1 column 5"},
      {"[\"a\",1,true,null,null,1]", "trailing characters at line 1 column 23"},
      {"\"x\"", "invalid type: string \"x\", expected struct RuntimeResponse at line 1 column 3"},
      {"{\"request_id\":\"a\",\"ok\":true} {}", "trailing characters at line 1 column 30"},
      {"{\"request_id\":\"a\",\"ok\":true,\"x\":[1,}", "expected value at line 1 column 36"},
  };
  for (const auto& c : cases) EXPECT_EQ(response_error(c.input), c.error) << c.input;
}

TEST(JsonRecord, ArrayFormCanRequireEveryElement) {
  auto decode_pair = [](std::string_view text) {
    try {
      vimo::json::decode(text, [](Reader& r) {
        vimo::json::decode_record(r, "Pair", {{"a", false, [](Reader& x) { x.skip(); }},
                                              {"b", false, [](Reader& x) { x.skip(); }}},
                                  2);
      });
    } catch (const ParseError& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  // One element is refused although both fields are optional; the object form makes no such
  // demand, as `{}` shows.
  EXPECT_EQ(decode_pair("[1]"), "invalid length 1, expected struct Pair with 2 elements at line 1 column 3");
  EXPECT_EQ(decode_pair("[1,null]"), "(no error)");
  EXPECT_EQ(decode_pair("{}"), "(no error)");
}

TEST(JsonRecord, InMemoryValuesDecodeWithoutPositions) {
  const Value v = {{"request_id", "a"}};
  try {
    // The same decode_record runs over a Value in place of text. There is no line or column to
    // give, so the message ends after the field name.
    vimo::json::decode_value(v, [](Reader& r) {
      vimo::json::decode_record(r, "RuntimeResponse", {{"request_id", true, [](Reader& x) { x.skip(); }},
                                                       {"ok", true, [](Reader& x) { x.skip(); }}},
                                2);
      return 0;
    });
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_STREQ(e.what(), "missing field `ok`");
  }
}

TEST(JsonSkip, UnknownValuesOfAnyDepthAreSkipped) {
  // 300 levels are well past the 127 that parse accepts: the nesting limit does not hold for the
  // unknown `x`, which is skipped and not built.
  const std::string deep = "{\"request_id\":\"a\",\"ok\":true,\"x\":" + std::string(300, '[') + std::string(300, ']') + "}";
  EXPECT_EQ(response_error(deep), "(no error)");
}

TEST(JsonWrite, PrettyAndCompact) {
  const Value v = vimo::json::parse("{\"b\":1,\"a\":[1,2]}");
  EXPECT_EQ(vimo::json::compact(v), "{\"a\":[1,2],\"b\":1}");
  EXPECT_EQ(vimo::json::pretty(v), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": 1\n}");
}

}  // namespace

// All 128 byte values below 0x80, so that the control characters, the quote and the backslash each
// pass through the writer.
std::string every_ascii_byte() {
  std::string s;
  for (int c = 0; c < 0x80; ++c) s += static_cast<char>(c);
  return s;
}

// The writer must stay byte for byte what nlohmann's writer gives, in both layouts.
TEST(JsonWriter, MatchesNlohmannOnRandomValues) {
  using vimo::json::Value;
  // Some of these are not valid UTF-8: a lone 0xff, a sequence cut short and an encoded surrogate.
  // The length 5 keeps what follows the NUL.
  const std::vector<std::string> strings = {"", "plain", "with space", "q\"uote", "back\\slash", "tab\tnl\n",
                                            std::string("nul\0x", 5), "\x01\x1f\x7f", "caf\u00e9", "\U0001F600",
                                            "bad\xff", "cut\xe2\x82", "/slash", "\xed\xa0\x80",
                                            "\x1b[31mred\x1b[0m\r\n\b\f", every_ascii_byte()};
  std::mt19937 rng(20261215);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::function<Value(int)> make = [&](int depth) -> Value {
    // Cases 6 and 7 make containers. From depth 4 on, pick(6) leaves them out, which ends the
    // recursion: at most four containers nest, with scalars inside.
    switch (depth > 3 ? pick(6) : pick(8)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      // Each rng() is below 2^32, so the product stays below 2^44 and the difference cannot
      // overflow.
      case 2: return static_cast<int64_t>(rng()) - static_cast<int64_t>(rng()) * 4096;
      case 3: return std::vector<double>{0.1, -0.0, 1e300, 2.5, -7.0, 1e-7}[pick(6)];
      case 4: return static_cast<uint64_t>(18446744073709551615ull - pick(3));
      case 5: return strings[pick(strings.size())];
      case 6: {
        Value a = Value::array();
        for (size_t i = pick(4); i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        Value o = Value::object();
        for (size_t i = pick(4); i > 0; --i) o[strings[pick(strings.size())]] = make(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 500; ++i) {
    const Value v = make(0);
    // Indent -1 is the compact layout, and false leaves non-ASCII text unescaped. With `replace`,
    // bad UTF-8 becomes U+FFFD; the default handler would throw on it.
    const std::string compact = v.dump(-1, ' ', false, Value::error_handler_t::replace);
    ASSERT_EQ(vimo::json::compact(v), compact) << i;
    ASSERT_EQ(vimo::json::compact_size(v), compact.size()) << i;
    ASSERT_EQ(vimo::json::pretty(v), v.dump(2, ' ', false, Value::error_handler_t::replace)) << i;
    // Written in slices of any size, the pieces make the same text.
    for (const size_t slice : {size_t(1), size_t(7), size_t(1) << 20}) {
      // The writer keeps its place between calls and appends, so the prefix must survive.
      // write_some returns true while text is left, which is why the loop needs no body.
      vimo::json::CompactWriter writer(v);
      std::string pieces = "prefix";
      while (writer.write_some(pieces, slice)) {
      }
      ASSERT_EQ(pieces, "prefix" + compact) << i << " in slices of " << slice;
    }
  }
}

namespace {

// Each member read as every kind: a value of another kind, or out of the kind's range, is
// missing; so is every member of a value that is not an object.
TEST(JsonMembers, AWrongKindCountsAsMissing) {
  const Value record = vimo::json::parse(
      R"({"s":"x","neg":-3,"max":9223372036854775807,"big":9223372036854775808,"f":1.0,"b":true,"o":{},"a":[],"n":null})");
  struct Case {
    const char* key;
    std::optional<std::string_view> string;
    std::optional<int64_t> int64;
    std::optional<uint64_t> uint64;
    bool object;
    bool array;
  };
  // `max` is 2^63 - 1 and fits both integer kinds; `big`, one more, fits uint64 alone, and `neg`
  // int64 alone. The float 1.0 counts as neither, whole though it is.
  const std::vector<Case> cases = {
      {"s", "x", {}, {}, false, false},
      {"neg", {}, -3, {}, false, false},
      {"max", {}, INT64_MAX, uint64_t(INT64_MAX), false, false},
      {"big", {}, {}, uint64_t(INT64_MAX) + 1, false, false},
      {"f", {}, {}, {}, false, false},
      {"b", {}, {}, {}, false, false},
      {"o", {}, {}, {}, true, false},
      {"a", {}, {}, {}, false, true},
      {"n", {}, {}, {}, false, false},
      {"absent", {}, {}, {}, false, false},
  };
  for (const Case& c : cases) {
    // member() ignores the kind: the null under `n` is still found, and a null pointer means the
    // key is absent.
    EXPECT_EQ(vimo::json::member(record, c.key) != nullptr, std::string_view(c.key) != "absent") << c.key;
    EXPECT_EQ(vimo::json::string_member(record, c.key), c.string) << c.key;
    EXPECT_EQ(vimo::json::string_member_or(record, c.key, "-"), std::string(c.string.value_or("-"))) << c.key;
    EXPECT_EQ(vimo::json::int64_member(record, c.key), c.int64) << c.key;
    EXPECT_EQ(vimo::json::uint64_member(record, c.key), c.uint64) << c.key;
    EXPECT_EQ(vimo::json::object_member(record, c.key) != nullptr, c.object) << c.key;
    EXPECT_EQ(vimo::json::array_member(record, c.key) != nullptr, c.array) << c.key;
  }
  // The array holds an object with `s`, yet the lookup does not search its elements.
  for (const Value& not_object : {vimo::json::parse(R"([{"s":"x"}])"), Value("s"), Value(nullptr)}) {
    EXPECT_EQ(vimo::json::member(not_object, "s"), nullptr);
    EXPECT_EQ(vimo::json::string_member(not_object, "s"), std::nullopt);
  }
}

}  // namespace
