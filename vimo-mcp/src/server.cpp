#include "vimo/mcp/server.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "line_reader.hpp"
#include "request_id.hpp"
#include "tools/arguments.hpp"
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

// Bytes a character takes once written in a JSON string; an invalid byte becomes U+FFFD.
size_t escaped_size(std::string_view s, size_t pos, size_t& length) {
  const auto c = static_cast<unsigned char>(s[pos]);
  length = 1;
  if (c == '"' || c == '\\') return 2;
  if (c < 0x20) return c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t' ? 2 : 6;
  if (c < 0x80) return 1;
  length = text::utf8_sequence_length(s, pos);
  if (length == 0) length = 1;
  return length == 1 ? 3 : length;
}

std::string note_after(size_t left_out) { return "\n\n[cut: " + std::to_string(left_out) + " more bytes left out]"; }
std::string note_before(size_t left_out) { return "[cut: " + std::to_string(left_out) + " earlier bytes left out]\n\n"; }

// The longest start of `s` that ends on a character boundary and takes at most `budget`
// bytes once escaped.
size_t escaped_prefix(std::string_view s, size_t budget) {
  size_t pos = 0, used = 0;
  while (pos < s.size()) {
    size_t length;
    const size_t cost = escaped_size(s, pos, length);
    if (used + cost > budget) break;
    used += cost;
    pos += length;
  }
  return pos;
}

// Where the longest end of `s` that starts on a character boundary and takes at most
// `budget` bytes once escaped begins.
size_t escaped_suffix_start(std::string_view s, size_t budget) {
  size_t total = 0, length;
  for (size_t pos = 0; pos < s.size(); pos += length) total += escaped_size(s, pos, length);
  size_t pos = 0;
  while (pos < s.size() && total > budget) {
    total -= escaped_size(s, pos, length);
    pos += length;
  }
  return pos;
}

// `whole` cut to `budget` escaped bytes with its note: a text whose newest part is last
// keeps its end, any other its start.
std::string cut_text(const std::string& whole, size_t budget, bool newest_last) {
  if (newest_last) {
    const size_t start = escaped_suffix_start(whole, budget);
    return note_before(start) + whole.substr(start);
  }
  const size_t kept = escaped_prefix(whole, budget);
  return whole.substr(0, kept) + note_after(whole.size() - kept);
}

Value tools_call_response(const Value& id, const Value& params) {
  const Value* arguments = json::member(params, "arguments");
  return tool_call_response(
      id, call_tool(json::string_member(params, "name").value_or(""), arguments ? *arguments : Value::object()));
}

}  // namespace

// A host's SDK client drops the connection on a line longer than its read buffer (10 MiB),
// so a longer tool text is cut to keep the whole answer line within kMaxAnswerLine.
Value tool_call_response(const Value& id, ToolResult result) {
  Value response = success_response(id, tool_call_result(result));
  // Escaping at most sextuples a text: only a long one needs measuring.
  if (result.text.size() <= kMaxAnswerLine / 8) return response;
  size_t line = json::compact(response).size() + 1;
  if (line <= kMaxAnswerLine) return response;
  const std::string whole = std::move(result.text);
  result.text.clear();
  const size_t frame = json::compact(success_response(id, tool_call_result(result))).size() + 1;
  // The note's own size with the longest count it can hold; its two line feeds escape to four.
  const size_t note = (result.newest_last ? note_before(SIZE_MAX) : note_after(SIZE_MAX)).size() + 2;
  size_t budget = kMaxAnswerLine > frame + note ? kMaxAnswerLine - frame - note : 0;
  for (;;) {
    result.text = cut_text(whole, budget, result.newest_last);
    response = success_response(id, tool_call_result(result));
    line = json::compact(response).size() + 1;
    if (line <= kMaxAnswerLine || budget == 0) return response;
    budget -= std::min(budget, line - kMaxAnswerLine);
  }
}

Value error_response(const Value& id, ProtocolFault fault, std::string_view message) {
  Value error{{"code", fault.code}, {"data", {{"code", fault.name}}}, {"message", message}};
  // Hosts read an id only as a string or a number: where none is known the member is left out.
  if (id.is_null()) return Value{{"error", std::move(error)}, {"jsonrpc", "2.0"}};
  return Value{{"error", std::move(error)}, {"id", id}, {"jsonrpc", "2.0"}};
}

Value success_response(const Value& id, Value result) {
  return Value{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

namespace {

// What an id that is not usable is, as the host wrote it: the reader holds an integer too
// long for 64 bits as a float, which the host did not send.
std::string id_kind(const Value& id, std::string_view line) {
  if (id.is_number_float()) {
    const std::string_view text = id_text(line);
    if (!text.empty() && text.find_first_of(".eE") == std::string_view::npos) return "an integer beyond 64 bits";
  }
  return std::string(tools::kind_of(id));
}

// A line that cannot be read whole still answers the request its id names.
Value parse_error(std::string_view line, const std::string& description) {
  return error_response(id_of_line(line), kParseError, "invalid json: " + description);
}

}  // namespace

std::optional<Value> respond(std::string_view line) {
  if (text::trim(line).empty()) return std::nullopt;
  if (!text::is_valid_utf8(line)) return parse_error(line, "stream did not contain valid UTF-8");
  Value request;
  try {
    request = json::parse(line);
  } catch (const json::ParseError& e) {
    return parse_error(line, e.text());
  }
  // Anything but an object (a batch array, a string) is a request without members, and so
  // without a method or an id.
  if (!request.is_object()) return error_response(nullptr, kInvalidRequest, "unknown method: ");
  const auto id_member = request.find("id");
  const auto method_member = request.find("method");
  const Value id = id_member != request.end() ? *id_member : Value(nullptr);
  if (method_member == request.end() && (request.contains("result") || request.contains("error"))) {
    // A response (to a request we never make) is answered by nothing.
    return std::nullopt;
  }
  // Hosts take an answer only by a string or integer id: an answer that echoed any other
  // would be refused, and one with another request's id would be taken as that one's.
  if (id_member != request.end() && !is_usable_id(id)) {
    return error_response(nullptr, kInvalidRequest,
                          "invalid request: the id must be a string or an integer, not " + id_kind(id, line));
  }
  if (method_member == request.end() || !method_member->is_string()) {
    return error_response(id, kInvalidRequest, "unknown method: ");
  }
  // A notification (no id member) is never answered, whatever its method.
  if (id_member == request.end()) return std::nullopt;
  const std::string& method = method_member->get_ref<const std::string&>();
  if (method == "initialize") return success_response(id, initialize_result());
  if (method == "ping") return success_response(id, Value::object());
  if (method == "notifications/initialized") return std::nullopt;
  if (method == "tools/list") return success_response(id, Value{{"tools", tool_definitions()}});
  if (method == "tools/call") {
    const auto params = request.find("params");
    return tools_call_response(id, params != request.end() && params->is_object() ? *params : Value::object());
  }
  return error_response(id, kMethodNotFound, "unknown method: " + method);
}

void write_message(int fd, const Value& message) {
  std::string line = json::compact(message);
  line += '\n';
  io::write_all(fd, line);
}

void serve_stdio(int in_fd, int out_fd) {
  // Where the reader stops: the first byte past the bound.
  static const std::string over_long = "line longer than 16 MiB at line 1 column " + std::to_string(kMaxLine + 1);
  LineReader reader(in_fd);
  while (const auto line = reader.next()) {
    if (!line->over_long) {
      if (auto response = respond(line->text)) write_message(out_fd, *response);
      continue;
    }
    // Answered as soon as the id is known: from the line's start at once, else from its end
    // once the rest has been read and dropped.
    Value id = id_from_start(line->text);
    if (id.is_null()) id = id_from_end(reader.rest_of_long_line(), reader.long_line_shape());
    write_message(out_fd, error_response(id, kParseError, "invalid json: " + over_long));
  }
}

int vimo_mcp_main() {
  // A host that closes our stdout, or a file-size limit, must give a reported failure, not a
  // silent death.
  io::ignore_write_signals();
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
