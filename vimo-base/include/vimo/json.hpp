#pragma once
// The strict JSON reader shared by every program.
//
// Outside input is never parsed with nlohmann's own parser: this reader refuses what it
// accepts silently (duplicate record keys, invalid UTF-8, a byte-order mark, trailing text),
// keeps integers and floats apart, and reports faults as "<problem> at line L column C" with
// a 1-based line and byte column. Values are built as nlohmann::json, whose objects are
// sorted by key, so the rest of the system prints them with nlohmann's writer.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::json {

using Value = nlohmann::json;

// Nesting is limited: 127 levels of arrays and objects are accepted, the 128th fails
// with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

class ParseError : public std::exception {
 public:
  // line 0 means "no position" (errors met while decoding an in-memory value).
  ParseError(std::string problem, size_t line, size_t column);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  const std::string& problem() const { return problem_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }

 private:
  std::string problem_;
  size_t line_;
  size_t column_;
  std::string text_;
};

// A streaming reader over one JSON text. Typed reads follow the record decoder's rules:
// a value of the wrong JSON type fails with "invalid type: <found>, expected <expected>",
// a number out of the target's range with "invalid value: <found>, expected <expected>".
class Reader {
 public:
  // With positions off (decoding an in-memory value), errors carry no " at line … column …".
  explicit Reader(std::string_view input, bool positions = true);

  // Any value; inside it a repeated object key keeps the last value.
  Value value();
  // Reads and discards one value, checking its syntax.
  void skip();

  std::string string(std::string_view expected = "a string");
  bool boolean(std::string_view expected = "a boolean");
  uint32_t u32(std::string_view expected = "u32");
  uint64_t u64(std::string_view expected = "u64");
  int32_t i32(std::string_view expected = "i32");
  int64_t i64(std::string_view expected = "i64");
  double f64(std::string_view expected = "f64");

  // When the next value is null, consumes it and returns true.
  bool null();
  // Reads an array, calling element() once per element with the reader at the element.
  void seq(std::string_view expected, const std::function<void()>& element);
  // Reads an object with string keys, calling entry(key) with the reader at the value.
  void map(std::string_view expected, const std::function<void(const std::string&)>& entry);

  // Fails with "trailing characters" unless only white space is left.
  void end();

  // Errors at the last consumed byte, or at the next byte.
  [[noreturn]] void fail_here(std::string problem) const;
  [[noreturn]] void fail_peek(std::string problem) const;

  // The pieces the record decoder needs.
  int peek_ws();  // skips white space, returns the next byte or -1
  void enter_nested();
  void leave_nested() { ++remaining_depth_; }
  bool next_seq_element(bool& first);
  bool next_map_key(bool& first, std::string& key);
  void map_colon();
  void end_seq();
  void end_map();
  void consume() { ++pos_; }
  [[noreturn]] void invalid_type(std::string_view expected);
  // False while decoding an in-memory value.
  bool has_positions() const { return positions_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  bool positions_;
  int remaining_depth_ = kMaxDepth;

  int peek() const { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  void position(size_t index, size_t& line, size_t& column) const;
  [[noreturn]] void fail_at(size_t index, std::string problem) const;
  std::string parse_string_body();
  bool scan_number();
  void parse_ident(std::string_view rest);
  Value parse_number();
  Value parse_value_at(int c);
  std::string unexpected_description();
  template <typename T>
  T integer(std::string_view expected);
};

// One field of a record: its key, whether it must be present, and how to read its value.
// A reader of an optional field usually starts with `if (r.null()) return;` so that null
// counts as missing.
struct Field {
  std::string_view name;
  bool required;
  std::function<void(Reader&)> read;
};

// Decodes a record (a "struct <name>") in object form or array form.
// Object form: keys in any order, unknown keys skipped whatever their value, a repeated
// listed key fails with "duplicate field `k`", a missing required key with "missing field `k`".
// Array form: the elements are the fields in order. The array may stop after the last
// required field, and must hold at least `min_len` elements; else it fails with
// "invalid length N, expected struct <name> with <fields> elements", N being the index of
// the first missing required field (or the number of elements when fewer than `min_len`
// are present); extra elements fail with "trailing characters" in a text, and with
// "invalid length N, expected fewer elements in array" (N elements in all) in an in-memory value.
void decode_record_impl(Reader& r, std::string_view name, const std::initializer_list<Field>& fields,
                        size_t min_len);
inline void decode_record(Reader& r, std::string_view name, std::initializer_list<Field> fields,
                          size_t min_len) {
  decode_record_impl(r, name, fields, min_len);
}

// Parses a whole text as one value.
Value parse(std::string_view text);

// Decodes a whole text with f(reader), then requires the end of input.
template <typename F>
auto decode(std::string_view text, F&& f) {
  Reader r(text);
  if constexpr (std::is_void_v<decltype(f(r))>) {
    f(r);
    r.end();
  } else {
    auto out = f(r);
    r.end();
    return out;
  }
}

// Decodes an in-memory value with f(reader); errors carry no position.
template <typename F>
auto decode_value(const Value& v, F&& f) {
  const std::string text = v.dump(-1, ' ', false, Value::error_handler_t::replace);
  Reader r(text, false);
  return f(r);
}

// Lenient member access, for replies and arguments that are read leniently: a value that is
// not an object has no members, and a member of another JSON type than the one asked for
// counts as missing.
const Value* member(const Value& v, std::string_view key);
std::optional<std::string_view> string_member(const Value& v, std::string_view key);
// The string member, else `fallback`.
std::string string_member_or(const Value& v, std::string_view key, std::string_view fallback);
const Value* object_member(const Value& v, std::string_view key);
const Value* array_member(const Value& v, std::string_view key);
std::optional<bool> bool_member(const Value& v, std::string_view key);
// An integer member within the type's range: no fraction, no float, nothing from 2^63 up for
// int64, nothing below 0 for uint64.
std::optional<int64_t> int64_member(const Value& v, std::string_view key);
std::optional<uint64_t> uint64_member(const Value& v, std::string_view key);
// The value itself as such an integer.
std::optional<int64_t> as_int64(const Value& v);
std::optional<uint64_t> as_uint64(const Value& v);

// Compact JSON text, invalid UTF-8 in strings replaced.
std::string compact(const Value& v);
// The same text appended to `out`, and its length without building it.
void append_compact(std::string& out, const Value& v);
size_t compact_size(const Value& v);

// Writes compact(value) a slice at a time, so that a large text can be written between other
// work. The value must stay unchanged until the writer is done.
class CompactWriter {
 public:
  explicit CompactWriter(const Value& v) : root_(&v) {}
  // Appends the next `budget` bytes or so (a string or number is never cut) to `out`; true
  // while text is left to write.
  bool write_some(std::string& out, size_t budget);

 private:
  struct Level {
    const Value* container;
    Value::const_iterator next;
  };
  void open(std::string& out, const Value& v);
  const Value* root_;
  std::vector<Level> levels_;
};
// Pretty JSON with two-space indentation, no final line break.
std::string pretty(const Value& v);

}  // namespace vimo::json
