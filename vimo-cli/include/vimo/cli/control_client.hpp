#pragma once
// The client of the desktop application's control socket: one request per connection.
//
// The application announces its process id in /tmp/vimo-ipc/active-pid and serves
// /tmp/vimo-ipc-<pid>/control.sock. A frame is a 4-byte big-endian length and a JSON body;
// requests are {"request_id","kind","payload"} (no version), replies hold 1 byte to 4 MiB.
// Places in the shared /tmp count only when they belong to this user (or root) and are not
// writable by others, and the socket's peer must be this user or root: otherwise the
// application counts as not running and nothing is sent.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/cli/output.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/client_error.hpp"
#include "vimo/runtime/protocol.hpp"
#include "vimo/settings/shared_place.hpp"

namespace vimo::cli::control_client {

using Response = output::Response;

// The largest reply body the client reads; the length is checked before allocating.
inline constexpr size_t kMaxReplyLen = 4194304;
// Send and receive time-out of every call.
inline constexpr int kTimeoutSeconds = 10;
// The fixed base directory: <base>/active-pid and <base>-<pid>/control.sock.
inline constexpr std::string_view kIpcBase = settings::shared_place::kIpcRoot;

// Why a call failed. Its message is the display text:
//   NotRunning "Vimo is not running: <text>"   Io "i/o error: <text>"
//   Decode "decode error: <text>"              Server "server error [<code>]: <message>"
class ControlClientError : public runtime::client::ClientError<ControlClientError> {
 public:
  static ControlClientError not_running(std::string text);
  static ControlClientError server(std::string code, std::string message, std::optional<json::Value> details);

  // Server only: the reply's `data` as it came (workflow tools print it).
  const std::optional<json::Value>& details() const { return details_; }

 private:
  using ClientError::ClientError;
  std::optional<json::Value> details_;
};

// Sends one request of `kind` with `payload` to the running application and returns its
// reply, whose `ok` is always true; a refusal (`ok` false) is thrown as Server. Throws
// ControlClientError. Blocks for at most 10 s per read or write.
Response call(std::string_view kind, json::Value payload);

// The same with another base directory: <ipc_base>/active-pid, <ipc_base>-<pid>/control.sock.
// Only tests use it, with temporary directories; programs use call().
Response call_at(const std::filesystem::path& ipc_base, std::string_view kind, json::Value payload);

// The pieces of a call, for tests.
// The pid in an active-pid file's text: trimmed, an optional "+", decimal digits, at most
// 2^32-1. Throws Error "cannot parse integer from empty string", "invalid digit found
// in string" or "number too large to fit in target type".
uint32_t parse_pid(std::string_view text);
// The request body: {"request_id":..,"kind":..,"payload":..} in this order, compact.
std::string encode_request(std::string_view request_id, std::string_view kind, const json::Value& payload);
// The 4-byte length of a request body; a body over 2^32-1 bytes throws IoError
// "frame too large: N".
std::string request_header(size_t body_len);
// Strict decoding of a reply body (object or array form); throws json::ParseError.
Response decode_response(std::string_view body);
// Reads one reply frame's body from a connected socket (1 to 4 MiB); throws IoError.
std::string read_frame(int fd);

}  // namespace vimo::cli::control_client
