#include "vimo/mcp/server.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "line_reader.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/mcp/catalogue.hpp"
#include "vimo/mcp/tools.hpp"
#include "vimo/text.hpp"

namespace vimo::mcp {

namespace {

using json::Value;

Value initialize_result() {
  return Value{{"capabilities", {{"tools", Value::object()}}},
               {"protocolVersion", "2025-06-18"},
               {"serverInfo", {{"name", "vimo"}, {"version", "0.1.0"}}}};
}

Value tool_call_result(const ToolResult& r) {
  Value item{{"text", r.text}, {"type", "text"}};
  return Value{{"content", Value::array({std::move(item)})}, {"isError", r.is_error}};
}

Value tools_call(const Value& params) {
  std::string name;
  Value arguments = Value::object();
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  }
  return tool_call_result(call_tool(name, arguments));
}

}  // namespace

Value error_response(const Value& id, std::string_view code, std::string_view message) {
  return Value{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

Value success_response(const Value& id, Value result) {
  return Value{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

std::optional<Value> respond(std::string_view line) {
  if (text::trim(line).empty()) return std::nullopt;
  Value request;
  try {
    request = json::parse(line);
  } catch (const json::ParseError& e) {
    return error_response(nullptr, "ERR_PARSE", "invalid json: " + e.text());
  }
  // Anything but an object (a batch array, a string) is a request without members.
  Value id = nullptr;
  std::string method;
  Value params = Value::object();
  if (request.is_object()) {
    if (auto it = request.find("id"); it != request.end()) id = std::move(*it);
    if (auto it = request.find("method"); it != request.end() && it->is_string()) method = it->get<std::string>();
    if (auto it = request.find("params"); it != request.end() && it->is_object()) params = std::move(*it);
  }
  if (method == "initialize") return success_response(id, initialize_result());
  if (method == "notifications/initialized") return std::nullopt;
  if (method == "tools/list") return success_response(id, Value{{"tools", tool_definitions()}});
  if (method == "tools/call") return success_response(id, tools_call(params));
  return error_response(id, "ERR_METHOD_NOT_FOUND", "unknown method: " + method);
}

void write_message(int fd, const Value& message) {
  std::string line = json::compact(message);
  line += '\n';
  io::write_all(fd, line);
}

void serve_stdio(int in_fd, int out_fd) {
  LineReader reader(in_fd);
  while (const auto line = reader.next()) {
    if (auto response = respond(*line)) write_message(out_fd, *response);
  }
}

int vimo_mcp_main() {
  // A host that closes our stdout must get a reported failure, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    serve_stdio(STDIN_FILENO, STDOUT_FILENO);
    return 0;
  } catch (const Error& e) {
    std::fprintf(stderr, "vimo-mcp error: %s\n", e.message().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vimo-mcp error: %s\n", e.what());
    return 1;
  }
}

}  // namespace vimo::mcp
