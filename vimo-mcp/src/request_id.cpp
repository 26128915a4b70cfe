#include "request_id.hpp"

#include <string>

namespace vimo::mcp {

namespace {

constexpr size_t kNone = std::string_view::npos;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A byte outside JSON's structure: one that a line can gain around its object (a byte order
// mark, a stray letter) without moving any bracket, string or member.
bool stray(char c) { return !blank(c) && std::string_view("{}[]\":,").find(c) == std::string_view::npos; }

size_t skip_blanks(std::string_view s, size_t p) {
  while (p < s.size() && blank(s[p])) ++p;
  return p;
}

std::string_view trim_blanks_end(std::string_view s) {
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Just past the string that opens at s[p], or kNone when it does not end within s.
size_t string_end(std::string_view s, size_t p) {
  for (size_t q = p + 1; q < s.size(); ++q) {
    if (s[q] == '\\') {
      ++q;
    } else if (s[q] == '"') {
      return q + 1;
    }
  }
  return kNone;
}

// Just past the value that starts at s[p]: a string, an object or array with whatever it
// nests, or a scalar up to the next delimiter; kNone when it does not end within s.
size_t value_end(std::string_view s, size_t p) {
  if (p >= s.size()) return kNone;
  if (s[p] == '"') return string_end(s, p);
  if (s[p] == '{' || s[p] == '[') {
    size_t depth = 0;
    for (size_t q = p; q < s.size(); ++q) {
      const char c = s[q];
      if (c == '"') {
        q = string_end(s, q);
        if (q == kNone) return kNone;
        --q;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return q + 1;
      }
    }
    return kNone;
  }
  size_t q = p;
  while (q < s.size() && !blank(s[q]) && s[q] != ',' && s[q] != '}' && s[q] != ']') ++q;
  return q < s.size() ? q : kNone;
}

json::Value parsed(std::string_view token) {
  try {
    return json::parse(token);
  } catch (const json::ParseError&) {
    return nullptr;
  }
}

// The token read by the strict reader, when it is an id a host can use.
json::Value id_value(std::string_view token) {
  json::Value v = parsed(token);
  return is_usable_id(v) ? v : json::Value(nullptr);
}

bool is_id_key(std::string_view token) {
  if (token == "\"id\"") return true;
  // An escaped spelling ("\u0069d") is still the key "id".
  if (token.size() > 16 || token.find('\\') == kNone) return false;
  const json::Value key = parsed(token);
  return key.is_string() && key.get_ref<const std::string&>() == "id";
}

// Where the quote that closes at s[end] opens: the nearest quote before it that no
// backslash escapes; kNone when there is none.
size_t string_start(std::string_view s, size_t end) {
  for (size_t q = end; q-- > 0;) {
    if (s[q] != '"') continue;
    size_t backslashes = 0;
    while (backslashes < q && s[q - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q;
  }
  return kNone;
}

}  // namespace

bool is_usable_id(const json::Value& id) { return id.is_string() || id.is_number_integer(); }

void LineShape::feed(std::string_view piece) {
  for (const char c : piece) {
    if (state_ == State::Broken) return;
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      continue;
    }
    if (blank(c)) continue;
    switch (state_) {
      case State::Before:
        if (c == '{') {
          state_ = State::Inside;
          depth_ = 1;
        } else if (!stray(c)) {
          state_ = State::Broken;
        }
        break;
      case State::Inside:
        if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ == 0) {
          state_ = c == '}' ? State::After : State::Broken;
        }
        break;
      case State::After:
        if (!stray(c)) state_ = State::Broken;
        break;
      case State::Broken:
        break;
    }
  }
}

bool LineShape::one_object() const { return state_ == State::After; }

bool LineShape::open_at_top() const { return state_ == State::Inside && depth_ == 1 && !in_string_; }

namespace {

// Calls `member(is_id, value)` for each top-level member of the object that opens `s`, from
// the first, until it returns true or a member is not well formed. No fault is passed over
// here, unlike at the end, where the shape of the whole line vouches for the brace: past a
// bracket the line lost or gained, a nested member would read as the object's own.
template <typename F>
void each_member(std::string_view s, F&& member) {
  size_t p = 0;
  while (p < s.size() && (blank(s[p]) || stray(s[p]))) ++p;
  if (p >= s.size() || s[p] != '{') return;
  for (p = skip_blanks(s, p + 1); p < s.size() && s[p] == '"'; p = skip_blanks(s, p + 1)) {
    const size_t key_end = string_end(s, p);
    if (key_end == kNone) return;
    const bool is_id = is_id_key(s.substr(p, key_end - p));
    p = skip_blanks(s, key_end);
    if (p >= s.size() || s[p] != ':') return;
    p = skip_blanks(s, p + 1);
    const size_t end = value_end(s, p);
    if (end == kNone) return;
    // A value is whole only where a comma, the closing brace or the end of what is held
    // follows it: "10]0237" is not 10.
    const size_t next = skip_blanks(s, end);
    if (next < s.size() && s[next] != ',' && s[next] != '}') return;
    if (member(is_id, s.substr(p, end - p)) || next == s.size() || s[next] == '}') return;
    p = next;
  }
}

}  // namespace

json::Value id_from_start(std::string_view s) {
  json::Value id;
  each_member(s, [&](bool is_id, std::string_view value) {
    if (is_id) id = id_value(value);
    return is_id;
  });
  return id;
}

std::string_view id_text(std::string_view line) {
  // The reader keeps the last of repeated members.
  std::string_view text;
  each_member(line, [&](bool is_id, std::string_view value) {
    if (is_id) text = value;
    return false;
  });
  return text;
}

json::Value id_from_end(std::string_view s, const LineShape& whole_line) {
  if (whole_line.one_object()) {
    while (!s.empty() && (blank(s.back()) || stray(s.back()))) s.remove_suffix(1);
    if (s.empty() || s.back() != '}') return nullptr;
    s.remove_suffix(1);
  } else if (!whole_line.open_at_top()) {
    return nullptr;
  }
  // Here the line ends with the request's own last member (its closing brace removed or lost).
  s = trim_blanks_end(s);
  if (s.empty()) return nullptr;
  size_t value_start = s.size();
  if (s.back() == '"') {
    value_start = string_start(s, s.size() - 1);
    if (value_start == kNone) return nullptr;
  } else {
    while (value_start > 0 && std::string_view("0123456789+-.eE").find(s[value_start - 1]) != kNone) --value_start;
  }
  const std::string_view token = s.substr(value_start);
  s = trim_blanks_end(s.substr(0, value_start));
  if (s.empty() || s.back() != ':') return nullptr;
  s = trim_blanks_end(s.substr(0, s.size() - 1));
  if (s.empty() || s.back() != '"') return nullptr;
  const size_t key_start = string_start(s, s.size() - 1);
  if (key_start == kNone || !is_id_key(s.substr(key_start))) return nullptr;
  // Whatever comes before the key (a missing comma, a stray one, any other fault) does not
  // matter: the line's shape says the key is the request's own.
  return id_value(token);
}

json::Value id_of_line(std::string_view line) {
  json::Value id = id_from_start(line);
  if (!id.is_null()) return id;
  LineShape shape;
  shape.feed(line);
  return id_from_end(line, shape);
}

}  // namespace vimo::mcp
