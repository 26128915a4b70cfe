/*
 * Turns the table of tool rows into what "tools/list" announces. The row order in tool_rows() is
 * the one source: the JSON array and the list of names are both derived from it on first use and
 * then kept, so they cannot disagree. The schema helpers build the JSON Schema fragments for a
 * row's arguments.
 */
#include "vimo/mcp/catalogue.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "tools/tool_row.hpp"
#include "tools/tools.hpp"

namespace vimo::mcp {

namespace schema {

json::Value typed(std::string_view type, std::string_view description) {
  json::Value s{{"type", type}};
  // An empty description leaves the member out instead of announcing an empty string.
  if (!description.empty()) s["description"] = description;
  return s;
}

json::Value string_arg(std::string_view description) { return typed("string", description); }

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> properties,
                   std::initializer_list<const char*> required) {
  // Starts as an empty object, not null, so a tool without arguments still announces "properties"
  // as {}.
  json::Value props = json::Value::object();
  for (const auto& [name, arg] : properties) props[name] = arg;
  json::Value s{{"properties", std::move(props)}, {"type", "object"}};
  // Left out when nothing is required. With one required argument "key", the schema gains
  // "required":["key"].
  if (required.size() > 0) {
    json::Value req = json::Value::array();
    for (const char* name : required) req.push_back(name);
    s["required"] = std::move(req);
  }
  return s;
}

}  // namespace schema

// The order here is the order announced to hosts, and a row missing from this list is neither
// listed nor found by is_catalogued.
const std::vector<const ToolRow*>& tool_rows() {
  static const std::vector<const ToolRow*> rows = {
      &tools::vimo_list_row,          &tools::vimo_send_row,          &tools::vimo_notify_row,
      &tools::vimo_events_query_row,  &tools::vimo_read_row,          &tools::vimo_broadcast_row,
      &tools::vimo_config_get_row,    &tools::vimo_config_set_row,    &tools::vimo_config_list_row,
      &tools::vimo_memory_read_row,   &tools::vimo_memory_append_row, &tools::vimo_memory_search_row,
  };
  return rows;
}

namespace {

// The catalogue never varies: it is built once and each listing copies it.
const json::Value& catalogue() {
  static const json::Value built = [] {
    json::Value tools = json::Value::array();
    for (const ToolRow* row : tool_rows())
      tools.push_back(json::Value{
          {"description", row->description}, {"inputSchema", row->input_schema()}, {"name", row->name}});
    return tools;
  }();
  return built;
}

}  // namespace

json::Value tool_definitions() { return catalogue(); }

const std::vector<std::string_view>& catalogued_tool_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const ToolRow* row : tool_rows()) out.push_back(row->name);
    return out;
  }();
  return names;
}

bool is_catalogued(std::string_view name) {
  // An exact, case-sensitive comparison over a dozen names, so a linear search is enough.
  const auto& names = catalogued_tool_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace vimo::mcp
