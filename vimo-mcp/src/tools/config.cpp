// vimo_config_get, vimo_config_set, vimo_config_list: one JSON file per scope, values at
// dotted keys.
#include <string>
#include <vector>

#include "tools/local_files.hpp"
#include "tools/tools.hpp"
#include "vimo/error.hpp"
#include "vimo/settings/atomic.hpp"

namespace vimo::mcp::tools {

namespace fs = std::filesystem;
namespace atomic = settings::atomic;

namespace {

// "a.b.c" has three segments. An empty one ("", "a..b", "a.") names a member nobody can mean:
// refused, naming the key.
std::vector<std::string> key_segments(const std::string& key, std::string_view tool) {
  // For "a.b" the loop pushes "a" and the tail after it pushes "b". The tail is pushed even when
  // empty, so "a." yields an empty segment to refuse, and the result always has at least one
  // segment, which place needs for back().
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1)
    out.push_back(key.substr(start, dot - start));
  out.push_back(key.substr(start));
  for (const auto& segment : out)
    if (segment.empty()) throw refused(tool, "key", "names joined by \".\", none of them empty", key);
  return out;
}

// Where read_json gives no value the document is an empty object, so a get answers "(unset)"
// instead of failing.
json::Value read_document(const fs::path& file) {
  auto value = atomic::read_json(file);
  return value ? std::move(*value) : json::Value::object();
}

// A text that is exactly one JSON value stores that value: "42" the number, "\"x\"" the string x.
json::Value value_to_store(const json::Value& given) {
  if (!given.is_string()) return given;
  try {
    return json::parse(given.get_ref<const std::string&>());
  } catch (const json::ParseError&) {
    // Text that does not parse, such as hello, is stored as the string it is, while true becomes a
    // boolean.
    return given;
  }
}

// Walks every segment but the last, creating objects on the way and leaving sibling members alone.
// A value in the way that is not an object is replaced: key "a.b" on {"a": 5} drops the 5 and
// gives {"a": {"b": value}}.
void place(json::Value& document, const std::vector<std::string>& segments, json::Value value) {
  json::Value* current = &document;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    if (!current->is_object()) *current = json::Value::object();
    json::Value& member = (*current)[segments[i]];
    if (!member.is_object()) member = json::Value::object();
    current = &member;
  }
  // A key of one segment skips the loop, so a root that is not an object is replaced here.
  if (!current->is_object()) *current = json::Value::object();
  (*current)[segments.back()] = std::move(value);
}

}  // namespace

// Global is settled before the working directory matters, so it works outside a project. An
// unknown scope is refused before the project lookup, so the error names the scope and not a
// missing project.
fs::path config_path(const std::string& scope) {
  if (scope == "global") return storage_root() / "settings" / "global.json";
  const bool shared = scope == "project" || scope == "project-shared";
  const bool local = scope == "project-local" || scope == "local";
  if (!shared && !local) throw Error("unknown scope: " + scope + " (expected: global | project | project-local)");
  const auto project = project_dir_of_cwd();
  if (!project) throw Error(std::string(kNoProjectDir));
  return *project / ".vimo" / (shared ? "config.json" : "local.json");
}

std::string vimo_config_get(const json::Value& arguments) {
  const std::string scope = required_string(arguments, "scope", "vimo_config_get");
  const std::string key = required_string(arguments, "key", "vimo_config_get");
  const std::vector<std::string> segments = key_segments(key, "vimo_config_get");
  const json::Value document = read_document(config_path(scope));
  const json::Value* current = &document;
  for (const auto& segment : segments) {
    // A path that runs into a scalar or an array is unset, like one whose member is absent.
    if (!current->is_object()) return "(unset)";
    const auto it = current->find(segment);
    if (it == current->end()) return "(unset)";
    current = &*it;
  }
  // A string comes back bare, so the text 42 and the number 42 read the same; a stored null comes
  // back as JSON.
  if (current->is_string()) return current->get<std::string>();
  return json::pretty(*current);
}

std::string vimo_config_set(const json::Value& arguments) {
  const std::string scope = required_string(arguments, "scope", "vimo_config_set");
  const std::string key = required_string(arguments, "key", "vimo_config_set");
  const std::vector<std::string> segments = key_segments(key, "vimo_config_set");
  json::Value value = value_to_store(required_member(arguments, "value", "vimo_config_set"));
  // The arguments are checked and the path resolved before the update starts, so a refused call
  // leaves the file untouched.
  const fs::path file = config_path(scope);
  atomic::update_json_atomic(file, [&](std::optional<json::Value> current) {
    json::Value document = current ? std::move(*current) : json::Value::object();
    // This also leaves the document an object, which the stamps need to be set by name.
    place(document, segments, std::move(value));
    // The stamps go on last: they win over a value stored under their own names.
    document["writer"] = "vimo-mcp";
    document["updatedAt"] = now_utc_seconds();
    return document;
  });
  return "set " + scope + "." + key;
}

std::string vimo_config_list(const json::Value& arguments) {
  // A null scope means global too; an unknown one still fails in config_path.
  const std::string scope = optional_string(arguments, "scope", "vimo_config_list").value_or("global");
  return json::pretty(read_document(config_path(scope)));
}


// A const at namespace scope is local to its file unless declared extern, and the row must be
// visible outside this one.
extern const ToolRow vimo_config_get_row{
    "vimo_config_get", "Read one key from a scoped config file (global | project | project-local).",
    [] { return schema::object({{"key", schema::string_arg()}, {"scope", schema::string_arg()}}, {"scope", "key"}); },
    vimo_config_get};

extern const ToolRow vimo_config_set_row{
    "vimo_config_set",
    "Set one key in a scoped config file. String values are best-effort JSON-parsed (so \"42\" \u2192 42).",
    [] {
      // The empty schema for `value` accepts any JSON type.
      return schema::object(
          {{"key", schema::string_arg()}, {"scope", schema::string_arg()}, {"value", json::Value::object()}},
          {"scope", "key", "value"});
    },
    vimo_config_set};

extern const ToolRow vimo_config_list_row{
    "vimo_config_list", "Return the full JSON contents of a scoped config file.",
    [] { return schema::object({{"scope", schema::string_arg("Defaults to 'global'.")}}); }, vimo_config_list};

}  // namespace vimo::mcp::tools
