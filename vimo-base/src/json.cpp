/*
 * Reads JSON text into values or straight into typed fields, and writes values back as text. A
 * Reader moves one position forward over its input and throws ParseError at the first problem. The
 * tree builder, the skipper, the callback reads and the record decoders share the same container
 * steps: next_seq_element or next_map_key until it returns false, map_colon after each key, then
 * end_seq or end_map. On the writing side put_value feeds a sink that either appends or counts,
 * while CompactWriter keeps its own stack so that a large value can be written in slices.
 */
#include "vimo/json.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "vimo/text.hpp"

namespace vimo::json {

ParseError::ParseError(std::string problem, size_t line, size_t column)
    : problem_(std::move(problem)), line_(line), column_(column) {
  text_ = line_ ? fmt::format("{} at line {} column {}", problem_, line_, column_) : problem_;
}

// Keeps a view, so the input must outlive the reader.
Reader::Reader(std::string_view input, bool positions) : in_(input), positions_(positions) {}

// ---- positions and errors -------------------------------------------------------------

void Reader::position(size_t index, size_t& line, size_t& column) const {
  line = 1;
  column = 0;
  for (size_t i = 0; i < index && i < in_.size(); ++i) {
    if (in_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
}

void Reader::fail_at(size_t index, std::string problem) const {
  if (!positions_) throw ParseError(std::move(problem), 0, 0);
  size_t line, column;
  position(index, line, column);
  throw ParseError(std::move(problem), line, column);
}

// For errors found after the offending byte was consumed: pos_ is just past it, so the column
// names that byte.
void Reader::fail_here(std::string problem) const { fail_at(pos_, std::move(problem)); }

// For errors about a byte that was only peeked at: counting one further gives the same column as
// fail_here after consuming it. At the end of the input the index is held to the input's size.
void Reader::fail_peek(std::string problem) const {
  fail_at(std::min(in_.size(), pos_ + 1), std::move(problem));
}

// Skips the four blanks JSON allows and returns the next byte without consuming it; a negative
// result means the end of the input.
int Reader::peek_ws() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

// Pairs with leave_nested once the container has been read. The counter must stay above zero, so a
// starting value of N admits N - 1 open containers.
void Reader::enter_nested() {
  if (--remaining_depth_ == 0) fail_peek("recursion limit exceeded");
}

// ---- scalars ----------------------------------------------------------------------------

void Reader::parse_ident(std::string_view rest) {
  // The caller has consumed the first letter. A wrong byte is consumed before the error, so that
  // the position names it.
  for (char expected : rest) {
    if (pos_ >= in_.size()) fail_here("EOF while parsing a value");
    const char c = in_[pos_++];
    if (c != expected) fail_here("expected ident");
  }
}

namespace {

// Returns -1 for a byte that is no hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reads the body of a string whose opening quote is consumed, up to and including the
// closing quote; the text must be valid UTF-8.
std::string Reader::parse_string_body() {
  std::string out;
  auto hex4 = [&]() -> uint32_t {
    // A cut-off escape is reported at the end of the input, not where the escape began.
    if (in_.size() - pos_ < 4) {
      pos_ = in_.size();
      fail_here("EOF while parsing a string");
    }
    uint32_t v = 0;
    bool ok = true;
    // All four bytes are consumed even when one is bad, so the error stands after the whole group.
    for (int k = 0; k < 4; ++k) {
      const int d = hex_digit(in_[pos_ + k]);
      if (d < 0) ok = false;
      v = (v << 4) | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    pos_ += 4;
    if (!ok) fail_here("invalid escape");
    return v;
  };
  // The second half of a surrogate pair must follow at once.
  auto expect_escape_byte = [&](char want) {
    if (pos_ >= in_.size()) fail_here("EOF while parsing a string");
    if (in_[pos_++] != want) fail_here("unexpected end of hex escape");
  };
  // Start of the plain bytes not yet copied. They are appended in one go when an escape or the
  // closing quote ends them.
  size_t run = pos_;
  while (true) {
    if (pos_ >= in_.size()) fail_here("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      out.append(in_.substr(run, pos_ - run));
      ++pos_;
      // Checked once over the decoded text, so the error stands after the closing quote and not at
      // the bad byte.
      if (!text::is_valid_utf8(out)) fail_here("invalid unicode code point");
      return out;
    }
    if (c < 0x20) {
      ++pos_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Bytes from 0x80 up also pass here unexamined; the check at the closing quote covers them.
    if (c != '\\') {
      ++pos_;
      continue;
    }
    out.append(in_.substr(run, pos_ - run));
    ++pos_;
    if (pos_ >= in_.size()) fail_here("EOF while parsing a string");
    const char e = in_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t n = hex4();
        // A low surrogate may only come second, and a high one must have a low one after it; a
        // half alone is no character.
        if (n >= 0xDC00 && n <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
        if (n >= 0xD800 && n <= 0xDBFF) {
          expect_escape_byte('\\');
          expect_escape_byte('u');
          const uint32_t n2 = hex4();
          if (n2 < 0xDC00 || n2 > 0xDFFF) fail_here("lone leading surrogate in hex escape");
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        text::append_utf8(out, static_cast<char32_t>(n));
        break;
      }
      default:
        fail_here("invalid escape");
    }
    // The next plain run begins after the escape.
    run = pos_;
  }
}

// Consumes a number whose first byte (a digit or '-') is next; true when it has a fraction
// or an exponent.
bool Reader::scan_number() {
  // Takes an int because peek() is negative at the end of the input, which is then simply not a
  // digit.
  auto is_digit = [&](int c) { return c >= '0' && c <= '9'; };
  if (peek() == '-') ++pos_;
  if (pos_ >= in_.size()) fail_here("EOF while parsing a value");
  const char first = in_[pos_++];
  if (first == '0') {
    // A zero may not be followed by another digit: "0" and "0.5" pass, "01" fails.
    if (is_digit(peek())) fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++pos_;
  } else {
    fail_here("invalid number");
  }
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++pos_;
    // At least one digit must follow the point; "1.x" and "1." at the end of the input get
    // different messages.
    if (!is_digit(peek())) {
      if (peek() >= 0) fail_peek("invalid number");
      fail_peek("EOF while parsing a value");
    }
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (pos_ >= in_.size()) fail_here("EOF while parsing a value");
    if (!is_digit(peek())) {
      // Consumes the bad byte first, so that fail_here points at it.
      ++pos_;
      fail_here("invalid number");
    }
    while (is_digit(peek())) ++pos_;
  }
  return is_float;
}

// Reads a number whose first byte (a digit or '-') is next.
Value Reader::parse_number() {
  const size_t start = pos_;
  const bool negative = peek() == '-';
  const bool is_float = scan_number();
  const std::string_view digits = in_.substr(start, pos_ - start);
  // Integers are tried first to keep all 64 bits. One that does not fit leaves from_chars with an
  // error and falls through to the double below, as 18446744073709551616 does.
  if (!is_float) {
    if (negative) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // "-0" is an integer, the one "0" is; integers below the signed range are floats.
      if (ec == std::errc() && p == digits.data() + digits.size()) return v == 0 ? Value(uint64_t{0}) : Value(v);
    } else {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc() && p == digits.data() + digits.size()) return Value(v);
    }
  }
  // strtod needs a terminated string, which a view into the input is not.
  const std::string copy(digits);
  const double d = std::strtod(copy.c_str(), nullptr);
  // A number too large for a double, such as 1e400, is an error and does not become infinity.
  if (std::isinf(d)) fail_here("number out of range");
  return Value(d);
}

// ---- values -----------------------------------------------------------------------------

Value Reader::parse_value_at(int c) {
  // `c` is the byte at pos_, peeked at but not consumed; each case consumes it itself.
  switch (c) {
    case 'n': ++pos_; parse_ident("ull"); return Value(nullptr);
    case 't': ++pos_; parse_ident("rue"); return Value(true);
    case 'f': ++pos_; parse_ident("alse"); return Value(false);
    case '"': ++pos_; return Value(parse_string_body());
    case '[': {
      enter_nested();
      ++pos_;
      Value arr = Value::array();
      bool first = true;
      while (next_seq_element(first)) arr.push_back(value());
      end_seq();
      leave_nested();
      return arr;
    }
    case '{': {
      enter_nested();
      ++pos_;
      Value obj = Value::object();
      bool first = true;
      std::string key;
      while (next_map_key(first, key)) {
        map_colon();
        // A repeated key overwrites the earlier value: {"a":1,"a":2} yields 2.
        obj[key] = value();
      }
      end_map();
      leave_nested();
      return obj;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
      fail_peek("expected value");
  }
}

// Reads one value and stops right after it; what follows is the caller's business, which for a
// whole text means calling end().
Value Reader::value() {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  return parse_value_at(c);
}

// On true the reader stands before an element that the caller must consume; on false the ']' is
// still unread, for end_seq. `first` belongs to the caller, starts as true, and lets the first
// element come without a comma.
bool Reader::next_seq_element(bool& first) {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a list");
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') fail_peek("expected `,` or `]`");
  ++pos_;
  const int d = peek_ws();
  // Looks past the comma, so "[1,]" is reported as a trailing comma and not as a missing value.
  if (d == ']') fail_peek("trailing comma");
  if (d < 0) fail_peek("EOF while parsing a value");
  return true;
}

void Reader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return;
  }
  // Reached when the caller stops before the list does, as a record in array form with too many
  // elements can.
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c < 0) fail_peek("EOF while parsing a list");
  fail_peek("trailing characters");
}

// On true the key is consumed and map_colon must come next; on false the '}' is left for end_map.
// `key` is overwritten on each call that finds one.
bool Reader::next_map_key(bool& first, std::string& key) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c < 0) fail_peek("EOF while parsing an object");
  if (c == ',' && !first) {
    ++pos_;
    c = peek_ws();
  } else if (first) {
    // Only clears the flag: in "{,", the comma then fails below as a key that is not a string.
    first = false;
  } else {
    fail_peek("expected `,` or `}`");
  }
  if (c == '"') {
    ++pos_;
    key = parse_string_body();
    return true;
  }
  if (c == '}') fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing a value");
  fail_peek("key must be a string");
}

void Reader::map_colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

// Follows a next_map_key that returned false, so normally only the '}' is left to consume.
void Reader::end_map() {
  const int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return;
  }
  if (c == ',') fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("trailing characters");
}

// Skipping keeps no depth limit and builds nothing, so it runs on an explicit stack.
void Reader::skip() {
  struct Open {
    char bracket;  // '[' or '{'
    // Kept per container, since an inner one must not disturb the comma rule of the one around it.
    bool first;
  };
  std::vector<Open> open;
  auto skip_scalar_or_open = [&](int c) {
    switch (c) {
      case 'n': ++pos_; parse_ident("ull"); return;
      case 't': ++pos_; parse_ident("rue"); return;
      case 'f': ++pos_; parse_ident("alse"); return;
      // The string is decoded and thrown away, so that bad escapes and invalid UTF-8 are still
      // refused in skipped parts.
      case '"': ++pos_; parse_string_body(); return;
      case '[': case '{': ++pos_; open.push_back({static_cast<char>(c), true}); return;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          // Only the form is checked, not the size: 1e400 can be skipped although parse_number
          // refuses it.
          scan_number();
          return;
        }
        fail_peek("expected value");
    }
  };
  int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  skip_scalar_or_open(c);
  std::string key;
  // Each round either closes the innermost container or takes one item in it, which may open
  // another. After a close, the container around it goes on and expects a comma or its own
  // bracket.
  while (!open.empty()) {
    Open& top = open.back();
    if (top.bracket == '[') {
      if (!next_seq_element(top.first)) {
        end_seq();
        open.pop_back();
        continue;
      }
    } else {
      if (!next_map_key(top.first, key)) {
        end_map();
        open.pop_back();
        continue;
      }
      map_colon();
    }
    c = peek_ws();
    if (c < 0) fail_peek("EOF while parsing a value");
    // May grow `open` and invalidate `top`, so `top` is fetched again in each round.
    skip_scalar_or_open(c);
  }
}

// Allows nothing but blanks after the value.
void Reader::end() {
  if (peek_ws() >= 0) fail_peek("trailing characters");
}

// ---- typed reads ------------------------------------------------------------------------

namespace {

// A float the way error texts show it: the shortest digits that read back the same,
// written without an exponent, with ".0" when it has no fraction.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that read back the same; the
  // code below only moves the decimal point.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  const int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  std::string out;
  // 1.5e-03 has digits "15" and point -2, giving 0.0015; 1.25e+01 has point 2, giving 12.5;
  // 1.5e+03 has point 4, giving 1500.0.
  const int point = 1 + exp;  // digits before the decimal point
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

std::string describe_number(const Value& v) {
  // Must come first, as is_number_integer is true for unsigned values too.
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<int64_t>());
  return fmt::format("floating point `{}`", float_text(v.get<double>()));
}

}  // namespace

// Consumes the value found in place of an expected one and describes it.
std::string Reader::unexpected_description() {
  // Blanks must already be skipped. Scalars are consumed, so the error that follows stands after
  // them; for a list or an object the reader stays before the bracket.
  const int c = peek();
  switch (c) {
    case 'n': ++pos_; parse_ident("ull"); return "null";
    case 't': ++pos_; parse_ident("rue"); return "boolean `true`";
    case 'f': ++pos_; parse_ident("alse"); return "boolean `false`";
    case '"': ++pos_; return "string " + text::quoted(parse_string_body());
    case '[': return "sequence";
    case '{': return "map";
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return describe_number(parse_number());
      fail_peek("expected value");
  }
}

// Ends in a throw on every path, which the typed reads rely on: they have no return after it.
void Reader::invalid_type(std::string_view expected) {
  const std::string found = unexpected_description();
  fail_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

std::string Reader::string(std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '"') invalid_type(expected);
  ++pos_;
  return parse_string_body();
}

bool Reader::boolean(std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c == 't') {
    ++pos_;
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++pos_;
    parse_ident("alse");
    return false;
  }
  invalid_type(expected);
}

template <typename T>
T Reader::integer(std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (!(c == '-' || (c >= '0' && c <= '9'))) invalid_type(expected);
  const Value v = parse_number();
  // Any number written with a fraction or exponent is refused, even 1.0, and so is an integer too
  // large for 64 bits, which parse_number turned into a float.
  if (v.is_number_float()) fail_here(fmt::format("invalid type: {}, expected {}", describe_number(v), expected));
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Compared as uint64_t before narrowing: 4294967296 read as a uint32_t is refused and does not
    // wrap to 0.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      fail_here(fmt::format("invalid value: {}, expected {}", describe_number(v), expected));
    return static_cast<T>(u);
  }
  const int64_t s = v.get<int64_t>();
  // parse_number returns zero and positive integers as unsigned, "-0" included, so what is left is
  // negative and cannot fit an unsigned type.
  if constexpr (std::is_unsigned_v<T>) {
    fail_here(fmt::format("invalid value: {}, expected {}", describe_number(v), expected));
  } else {
    if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        s > static_cast<int64_t>(std::numeric_limits<T>::max()))
      fail_here(fmt::format("invalid value: {}, expected {}", describe_number(v), expected));
    return static_cast<T>(s);
  }
}

uint32_t Reader::u32(std::string_view expected) { return integer<uint32_t>(expected); }
uint64_t Reader::u64(std::string_view expected) { return integer<uint64_t>(expected); }
int32_t Reader::i32(std::string_view expected) { return integer<int32_t>(expected); }
int64_t Reader::i64(std::string_view expected) { return integer<int64_t>(expected); }

double Reader::f64(std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (!(c == '-' || (c >= '0' && c <= '9'))) invalid_type(expected);
  // Integers are accepted and converted; above 2^53 the result may be rounded.
  return parse_number().get<double>();
}

bool Reader::null() {
  // On false only blanks have been consumed, so the caller can read the value with another method.
  // The end of the input also gives false, and that next read reports it.
  if (peek_ws() != 'n') return false;
  ++pos_;
  parse_ident("ull");
  return true;
}

// `element` must consume exactly one value per call, or the next step finds something other than a
// comma or ']'.
void Reader::seq(std::string_view expected, const std::function<void()>& element) {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '[') invalid_type(expected);
  enter_nested();
  ++pos_;
  bool first = true;
  while (next_seq_element(first)) element();
  end_seq();
  leave_nested();
}

// `entry` runs after the colon and must consume the value, with skip() if it has no use for it.
// The key it is given is one buffer reused for each entry, so it must be copied to be kept.
void Reader::map(std::string_view expected, const std::function<void(const std::string&)>& entry) {
  const int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '{') invalid_type(expected);
  enter_nested();
  ++pos_;
  bool first = true;
  std::string key;
  while (next_map_key(first, key)) {
    map_colon();
    entry(key);
  }
  end_map();
  leave_nested();
}

// ---- records ----------------------------------------------------------------------------

namespace {

void decode_object_form(Reader& r, const std::initializer_list<Field>& fields) {
  // One flag per field, in the order of `fields`; it serves both the duplicate check and the
  // missing check.
  std::vector<bool> seen(fields.size(), false);
  bool first = true;
  std::string key;
  while (r.next_map_key(first, key)) {
    size_t index = 0;
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
      ++index;
    }
    // Unknown keys are passed over, so a record may carry more than its fields, and repeats of
    // such keys go unnoticed.
    if (!match) {
      r.map_colon();
      r.skip();
      continue;
    }
    if (seen[index]) r.fail_here(fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    r.map_colon();
    match->read(r);
  }
  r.end_map();
  size_t index = 0;
  for (const Field& f : fields) {
    // Known only once the object is closed; the first missing field in declaration order is named,
    // at the position after the '}'.
    if (f.required && !seen[index]) r.fail_here(fmt::format("missing field `{}`", f.name));
    ++index;
  }
}

void decode_array_form(Reader& r, std::string_view name, const std::initializer_list<Field>& fields,
                       size_t min_len) {
  bool first = true;
  bool ended = false;
  size_t index = 0;
  size_t present = 0;
  // fields.size() stands for "none missing", as no field has that index.
  size_t missing = fields.size();
  for (const Field& f : fields) {
    // Once the list has ended it is not asked again; the loop runs on only to find the first
    // required field without an element.
    if (!ended && !r.next_seq_element(first)) ended = true;
    if (!ended) {
      f.read(r);
      ++present;
    } else if (f.required && missing == fields.size()) {
      missing = index;
    }
    ++index;
  }
  // min_len can demand elements for optional fields as well. With three fields, the last optional,
  // and min_len 3, a list of two leaves missing at 2 and is refused with "invalid length 2".
  if (missing == fields.size() && present < min_len) missing = present;
  // A value's decoder counts the whole array before it finds it too long; a text's decoder
  // stops at the first extra element.
  if (!r.has_positions() && !ended) {
    size_t len = present;
    // Starts from the elements already read, so four elements for two fields are reported as
    // length 4.
    for (; r.next_seq_element(first); ++len) r.skip();
    if (len > fields.size()) r.fail_here(fmt::format("invalid length {}, expected fewer elements in array", len));
  }
  r.end_seq();
  if (missing != fields.size())
    r.fail_here(fmt::format("invalid length {}, expected struct {} with {} elements", missing, name, fields.size()));
}

}  // namespace

void decode_record_impl(Reader& r, std::string_view name, const std::initializer_list<Field>& fields,
                        size_t min_len) {
  const int c = r.peek_ws();
  if (c < 0) r.fail_peek("EOF while parsing a value");
  const std::string expected = fmt::format("struct {}", name);
  if (c != '[' && c != '{') r.invalid_type(expected);
  // Counted before the bracket is consumed, so a depth error points at the bracket.
  r.enter_nested();
  r.consume();
  if (c == '{') {
    decode_object_form(r, fields);
  } else {
    decode_array_form(r, name, fields, min_len);
  }
  r.leave_nested();
}

// The text must hold exactly one value; end() refuses anything but blanks behind it.
Value parse(std::string_view text) {
  Reader r(text);
  Value v = r.value();
  r.end();
  return v;
}

namespace {

// nlohmann's compact and indented text, byte for byte (invalid UTF-8 replaced as its
// replacing writer does, by maximal invalid subparts), written in bulk: replies carry megabytes
// of terminal output, and the library's writer checks and copies it a byte at a time.

// What each byte becomes inside a string: 0 copied as it is, else the escape's letter ('u' for
// the \u00XX form).
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> t{};
  // The short forms below overwrite some of these entries, so the loop has to come first.
  for (int c = 0; c < 0x20; ++c) t[size_t(c)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// Writes into a string.
struct TextSink {
  std::string& out;
  void put(char c) { out += c; }
  void put(std::string_view s) { out.append(s); }
};

// Counts what a TextSink would hold.
struct SizeSink {
  size_t size = 0;
  void put(char) { ++size; }
  void put(std::string_view s) { size += s.size(); }
};

template <typename Sink>
void put_escaped(Sink& sink, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the bytes not yet written. Runs without escapes go to the sink whole, and the tail
  // follows after the loop.
  size_t plain_from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char escape = kEscapes[static_cast<unsigned char>(s[i])];
    if (escape == 0) continue;
    sink.put(s.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    if (escape == 'u') {
      const auto c = static_cast<unsigned char>(s[i]);
      const char code[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      sink.put(std::string_view(code, sizeof code));
    } else {
      const char code[2] = {'\\', escape};
      sink.put(std::string_view(code, sizeof code));
    }
  }
  sink.put(s.substr(plain_from));
}

template <typename Sink>
void put_string(Sink& sink, const std::string& s) {
  sink.put('"');
  // The usual valid string is written without making a copy.
  if (text::is_valid_utf8(s)) {
    put_escaped(sink, s);
  } else {
    put_escaped(sink, text::lossy_utf8(s));
  }
  sink.put('"');
}

template <typename Sink>
void put_break(Sink& sink, int indent, int depth) {
  // A negative indent means compact output, without breaks.
  if (indent < 0) return;
  sink.put('\n');
  for (int i = 0; i < indent * depth; ++i) sink.put(' ');
}

template <typename Sink, typename Integer>
void put_integer(Sink& sink, Integer n) {
  // Room for the longest 64-bit integers, which take 20 characters, sign included.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  sink.put(std::string_view(digits, size_t(end - digits)));
}

template <typename Sink>
void put_value(Sink& sink, const Value& v, int indent, int depth) {
  // Calls itself for nested values, so the stack use grows with their depth.
  switch (v.type()) {
    case Value::value_t::object:
    case Value::value_t::array: {
      const bool object = v.is_object();
      // Empty containers stay on one line in the indented form too.
      if (v.empty()) {
        sink.put(object ? "{}" : "[]");
        return;
      }
      sink.put(object ? '{' : '[');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) sink.put(',');
        first = false;
        put_break(sink, indent, depth + 1);
        if (object) {
          put_string(sink, it.key());
          sink.put(indent < 0 ? ":" : ": ");
        }
        put_value(sink, *it, indent, depth + 1);
      }
      put_break(sink, indent, depth);
      sink.put(object ? '}' : ']');
      return;
    }
    case Value::value_t::string:
      put_string(sink, v.get_ref<const std::string&>());
      return;
    case Value::value_t::boolean:
      sink.put(v.get<bool>() ? "true" : "false");
      return;
    case Value::value_t::null:
      sink.put("null");
      return;
    case Value::value_t::number_integer:
      put_integer(sink, v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      put_integer(sink, v.get<uint64_t>());
      return;
    default:
      // Floats (shortest round-trip digits) and the rest, rare in what the system writes.
      sink.put(v.dump(-1, ' ', false, Value::error_handler_t::replace));
      return;
  }
}

}  // namespace

// The pointer refers into `v` and is good only while `v` lives unchanged. A value that is no
// object and a key that is absent both give null.
const Value* member(const Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A member of another type counts as absent. The view points into `v`, so string_member_or is the
// one to use for a copy.
std::optional<std::string_view> string_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string_view(m->get_ref<const std::string&>());
}

std::string string_member_or(const Value& v, std::string_view key, std::string_view fallback) {
  return std::string(string_member(v, key).value_or(fallback));
}

const Value* object_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_object() ? m : nullptr;
}

const Value* array_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m && m->is_array() ? m : nullptr;
}

std::optional<bool> bool_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<int64_t> as_int64(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    // 9223372036854775808 is one above the signed maximum and gives nothing instead of a negative
    // number.
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Negative integers give nothing, and neither does any float, even a whole one such as 2.0.
std::optional<uint64_t> as_uint64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return std::nullopt;
}

std::optional<int64_t> int64_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m ? as_int64(*m) : std::nullopt;
}

std::optional<uint64_t> uint64_member(const Value& v, std::string_view key) {
  const Value* m = member(v, key);
  return m ? as_uint64(*m) : std::nullopt;
}

// Runs the same writer as append_compact, so the count matches the length of that text without
// building it.
size_t compact_size(const Value& v) {
  SizeSink sink;
  put_value(sink, v, -1, 0);
  return sink.size;
}

void append_compact(std::string& out, const Value& v) {
  TextSink sink{out};
  put_value(sink, v, -1, 0);
}

// Scalars and empty containers are written whole; any other container gets its opening bracket and
// a level for write_some to go on with. The level points at `v`, which must stay alive and
// unchanged until the writing is done.
void CompactWriter::open(std::string& out, const Value& v) {
  if (!v.is_structured() || v.empty()) {
    append_compact(out, v);
    return;
  }
  out += v.is_object() ? '{' : '[';
  levels_.push_back({&v, v.cbegin()});
}

// Returns true while there is more to write. The budget is checked between items only, so a single
// long string can go well past it.
bool CompactWriter::write_some(std::string& out, size_t budget) {
  const size_t stop = out.size() + budget;
  if (root_) {
    open(out, *root_);
    // Marks the root as opened, so later calls go on from levels_. A scalar root is finished in
    // the first call.
    root_ = nullptr;
  }
  while (!levels_.empty() && out.size() < stop) {
    Level& level = levels_.back();
    const bool object = level.container->is_object();
    if (level.next == level.container->cend()) {
      out += object ? '}' : ']';
      levels_.pop_back();
      continue;
    }
    if (level.next != level.container->cbegin()) out += ',';
    if (object) {
      TextSink sink{out};
      put_string(sink, level.next.key());
      out += ':';
    }
    const Value& item = *level.next;
    // Advanced before open() so that, once a nested container is done, this level continues with
    // the next item.
    ++level.next;
    open(out, item);  // may grow levels_, so `level` is not used after it
  }
  return !levels_.empty();
}

std::string compact(const Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

std::string pretty(const Value& v) {
  std::string out;
  TextSink sink{out};
  put_value(sink, v, 2, 0);
  return out;
}

}  // namespace vimo::json
