#pragma once
// The id of a request line that cannot be read whole (not JSON, not UTF-8, too long), found by
// a tolerant scan so that the host's pending request still gets its answer. Only the id of the
// request object itself is taken, never one of an object nested in it, and only a string or an
// integer: hosts match an answer to their request by nothing else.
#include <cstddef>
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::mcp {

// True for an id a host can take an answer by: a string or an integer that JSON reads exactly.
bool is_usable_id(const json::Value& id);

// The nesting of a line, fed in pieces as it is read: strings (with their escapes) and the
// depth of objects and arrays, so that the end of a line tells whether its last closing brace
// closes the object its first byte opens.
class LineShape {
 public:
  void feed(std::string_view piece);
  // The line so far is one object: its first byte past the blanks and stray bytes (a byte
  // order mark, a letter: none of JSON's brackets, quotes, colons or commas) opened it, its
  // brackets never closed more than they opened, its last closing brace closed the first,
  // only blanks and stray bytes follow that brace, and no string is left open.
  bool one_object() const;
  // The line so far is that object still open at its own level: it lost its closing brace,
  // and whatever it ends with is a member of the object the line opens.
  bool open_at_top() const;

 private:
  enum class State { Before, Inside, After, Broken };
  State state_ = State::Before;
  size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// The top-level "id" member of an object (stray bytes before it passed over) whose members,
// from the first one up to the id, are well formed: a string or an integer; else null.
json::Value id_from_start(std::string_view line);
// How the top-level id of a line that reads whole is written: its value's text, as the line
// holds it; empty when it has none.
std::string_view id_text(std::string_view line);
// The id written as the last member, just before the closing brace (hosts that build a
// request as {...request, jsonrpc, id} write it there) or where that brace was lost, escaped or
// not, whatever comes before it: a string or an integer, taken only when `whole_line` (the
// shape of the line that `line_end` ends) is one object or that object left open at its own
// level, so that the member is the request's and not one of an object inside it; else null.
json::Value id_from_end(std::string_view line_end, const LineShape& whole_line);
// The id of a whole line, from its start, else from its end.
json::Value id_of_line(std::string_view line);

}  // namespace vimo::mcp
