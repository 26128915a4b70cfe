#include <string>

#include "vimo/cli/output.hpp"

namespace vimo::cli::output {

namespace {

using json::Value;

// The text of one object member in toon: scalars bare, nested values as compact JSON.
void append_member_text(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: out += "(null)"; break;
    case Value::value_t::string: out += v.get_ref<const std::string&>(); break;
    default: out += json::compact(v); break;
  }
}

void append_toon(std::string& out, const Value& v) {
  if (!v.is_object()) {
    out += json::compact(v);
    out += '\n';
    return;
  }
  for (const auto& [key, member] : v.items()) {
    out += key;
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
