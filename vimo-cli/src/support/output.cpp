#include <string>

#include "vimo/cli/output.hpp"

namespace vimo::cli::output {

namespace {

using json::Value;

// Compact JSON as toon writes it: JSON escapes C0 already, not DEL or C1.
std::string compact_toon(const Value& v) { return toon_value(json::compact(v)); }

// The text of one object member in toon: scalars bare, nested values as compact JSON.
void append_member_text(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "(null)"; break;
    // A tab or line feed of its own would start another field or record.
    case Value::value_t::string: out += toon_value(v.get_ref<const std::string&>()); break;
    default: out += compact_toon(v); break;
  }
}

// Each piece is escaped where it is written, so that the tabs and line feeds between them
// are the only raw ones.
void append_toon(std::string& out, const Value& v) {
  if (!v.is_object()) {
    out += compact_toon(v);
    out += '\n';
    return;
  }
  for (const auto& [key, member] : v.items()) {
    out += toon_value(key);
    out += '\t';
    append_member_text(out, member);
    out += '\n';
  }
}

}  // namespace

std::string refusal_message(const std::optional<Value>& data) {
  if (data && data->is_object()) {
    const auto it = data->find("message");
    if (it != data->end() && it->is_string()) return it->get<std::string>();
  }
  return "(no message)";
}

OutputMode mode_from_flags(bool toon, bool human) {
  if (toon) return OutputMode::Toon;
  return human ? OutputMode::Human : OutputMode::Json;
}

namespace {

// Every control character (C0, DEL, C1) as "\u00XX".
std::string escaped_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [&](std::string& out, unsigned char c) {
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are 0xC2 and one byte below 0xA0 in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      escape(out, static_cast<unsigned char>(text[++i]));
    } else if (c < 0x20 || c == 0x7f) {
      escape(out, c);
    } else {
      out += char(c);
    }
  }
  return out;
}

}  // namespace

std::string toon_value(std::string_view text) { return escaped_controls(text); }

std::string toon_text(const Value& value) {
  std::string out;
  append_toon(out, value);
  return out;
}

std::string json_text(const Value& value, OutputMode mode) {
  switch (mode) {
    case OutputMode::Json: return json::compact(value) + "\n";
    case OutputMode::Human: return json::pretty(value) + "\n";
    case OutputMode::Toon: break;
  }
  if (!value.is_array()) return toon_text(value);
  std::string out;
  for (const Value& element : value) {
    append_toon(out, element);
    out += "---\n";
  }
  return out;
}

void print_json(const Value& value, OutputMode mode) { write_stdout(json_text(value, mode)); }

void print_toon(const Value& value) { write_stdout(toon_text(value)); }

int print_response(Response response, OutputMode mode) {
  if (response.ok) {
    print_json(response.data ? *response.data : Value{{"ok", true}}, mode);
    return 0;
  }
  std::string text = "error [" + response.error.value_or("unknown") + "]: " + refusal_message(response.data) + "\n";
  if (response.data) text += json::compact(*response.data) + "\n";
  write_stderr(text);
  return 1;
}

}  // namespace vimo::cli::output
