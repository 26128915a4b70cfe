#pragma once
// The MCP stdio server: JSON-RPC 2.0 over standard input and output, one message per line,
// one request at a time, in input order.
#include <cstddef>
#include <optional>
#include <string_view>

#include "vimo/json.hpp"
#include "vimo/mcp/tools.hpp"

namespace vimo::mcp {

// The longest answer line written, line feed included: a tool text that would make it longer
// is cut on a character boundary and ends with a note of how many bytes were left out.
inline constexpr size_t kMaxAnswerLine = 8 * 1024 * 1024;

// A protocol fault as an error response carries it: the JSON-RPC code hosts read, and in
// `data.code` the string code earlier readers of these responses matched on.
struct ProtocolFault {
  int code;
  std::string_view name;
};
inline constexpr ProtocolFault kParseError{-32700, "ERR_PARSE"};
// Not an object, or no method text.
inline constexpr ProtocolFault kInvalidRequest{-32600, "ERR_METHOD_NOT_FOUND"};
inline constexpr ProtocolFault kMethodNotFound{-32601, "ERR_METHOD_NOT_FOUND"};

// The response to one input line (its line feed and one carriage return before it removed),
// or none for a blank line, for a notification (an object with a method and no id member),
// known or not, and for a response (an object with a result or an error and no method). An id
// that is neither a string nor an integer is refused (-32600) in an answer without an id. A
// line that is not JSON, or not UTF-8, is a parse error answered with the top-level id that a
// tolerant scan finds at its start or end.
std::optional<json::Value> respond(std::string_view line);

// The "tools/call" response of a tool's result. A text that would make the line longer than
// kMaxAnswerLine is cut on a character boundary with a note of the bytes left out: at its end
// ("[cut: N more bytes left out]"), or, when its newest part is last, at its start ("[cut: N
// earlier bytes left out]").
json::Value tool_call_response(const json::Value& id, ToolResult result);

// {"error":{"code":…,"data":{"code":…},"message":…},"id":…,"jsonrpc":"2.0"}, without the
// member "id" when the id is null.
json::Value error_response(const json::Value& id, ProtocolFault fault, std::string_view message);
// {"id":…,"jsonrpc":"2.0","result":…}
json::Value success_response(const json::Value& id, json::Value result);

// Writes the message as one compact JSON line, repeating partial writes; throws vimo::Error
// with the system's error text when the write fails.
void write_message(int fd, const json::Value& message);

// Reads requests from in_fd and answers each on out_fd until the end of input. A line longer
// than 16 MiB is answered with a parse error without being held, with the id found in its
// first or last KiB (the last only when the whole line is one object). Throws vimo::Error when reading or writing fails.
void serve_stdio(int in_fd, int out_fd);

// The whole program: serves standard input and output; returns the exit status (0 at the
// end of input, 1 after reporting a failure on standard error).
int vimo_mcp_main();

}  // namespace vimo::mcp
