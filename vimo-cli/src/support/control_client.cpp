/*
 * Sends one request to the running Vimo process over its Unix socket and returns the reply. A call
 * reads the process id from a file, derives the socket's directory from it, connects, writes one
 * length-prefixed frame and reads one back; the connection is closed when the call ends. Failures
 * up to the connection are reported as "not running", later ones as I/O or decode errors. A reply
 * whose ok is false is thrown as a server error, so a Response that is returned always has ok set.
 */
#include "vimo/cli/control_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>


#include <cerrno>
#include <cstring>

#include "vimo/settings/shared_place.hpp"
#include "vimo/io.hpp"
#include "vimo/unix_socket.hpp"
#include "vimo/text.hpp"
#include "vimo/uuid.hpp"

namespace vimo::cli::control_client {

namespace shared_place = settings::shared_place;

namespace fs = std::filesystem;
namespace protocol = runtime::protocol;

ControlClientError ControlClientError::not_running(std::string text) {
  // The bare text is passed along beside the full message, so the reason stays available without
  // the prefix.
  return ControlClientError(Kind::NotRunning, "Vimo is not running: " + text, text);
}

ControlClientError ControlClientError::server(std::string code, std::string message,
                                              std::optional<json::Value> details) {
  ControlClientError e = ClientError::server(std::move(code), std::move(message));
  // The refusal's data travels with the error, so a caller can still see more than the code and
  // message.
  e.details_ = std::move(details);
  return e;
}

namespace {

// The largest request body a 4-byte length can announce.
constexpr uint64_t kMaxRequestLen = UINT32_MAX;

// Every way this can fail, from a missing directory to a malformed number, ends in the same "not
// running" error with its own reason after the file's path.
uint32_t read_active_pid(const fs::path& ipc_base) {
  const fs::path file = ipc_base / "active-pid";
  const auto fail = [&](const std::string& why) {
    return ControlClientError::not_running("could not read " + text::lossy_utf8(file.native()) + ": " + why);
  };
  // A pid file someone else could have planted counts as no pid file.
  const io::UniqueFd dir = shared_place::open_directory(ipc_base);
  if (!dir || !shared_place::usable("active-pid", shared_place::Kind::Any, dir.get()))
    throw fail(Error::os_text(ENOENT));
  std::string content;
  try {
    // Read relative to the descriptor that was just checked, so the check and the read concern the
    // same directory even if its path is renamed in between.
    content = io::read_file("active-pid", {}, dir.get());
  } catch (const io::IoError& e) {
    throw fail(e.message());
  }
  if (!text::is_valid_utf8(content)) throw fail("stream did not contain valid UTF-8");
  try {
    return parse_pid(content);
  } catch (const Error& e) {
    throw fail(e.message());
  }
}

// The socket's peer must be this user or root: anything else gets no request.
io::UniqueFd connect_to(const fs::path& socket_path) {
  io::ConnectOptions options;
  options.peer = io::PeerPolicy::SelfOrRoot;
  // All three waits share one limit, so a peer that accepts the connection but never answers ends
  // in an error instead of a hang.
  options.connect_timeout = options.receive_timeout = options.send_timeout = std::chrono::seconds(kTimeoutSeconds);
  try {
    return io::connect_unix(socket_path, options);
  } catch (const io::ConnectError& e) {
    throw ControlClientError::not_running("connect failed: " + std::string(e.peer_uid() ? "control " : "") +
                                          e.message());
  }
}

// The inner try separates a reply that arrived but is not valid JSON of the expected shape from a
// transport failure, which the outer one turns into an I/O error.
Response exchange(int fd, std::string_view kind, const json::Value& payload) {
  try {
    protocol::write_frame(fd, encode_request(uuid::new_v4(), kind, payload), kMaxRequestLen);
    const std::string body = read_frame(fd);
    try {
      return decode_response(body);
    } catch (const json::ParseError& e) {
      throw ControlClientError::decode("decode response: " + e.text());
    }
  } catch (const protocol::IoError& e) {
    throw ControlClientError::io(e);
  }
}

}  // namespace

// Accepts surrounding white space and one leading plus sign: " +42\n" gives 42, while "+", "-1"
// and "4 2" are refused. Leading zeros are allowed.
uint32_t parse_pid(std::string_view text) {
  std::string_view digits = text::trim(text);
  if (digits.empty()) throw Error("cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) throw Error("invalid digit found in string");
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the value is at most UINT32_MAX before the next multiplication
    // and the 64-bit sum can't wrap. 4294967295 passes; 4294967296 is refused at its last digit.
    if (value > UINT32_MAX) throw Error("number too large to fit in target type");
  }
  return static_cast<uint32_t>(value);
}

// The object is put together by hand, which fixes the member order as request_id, kind, payload.
// Each piece still goes through the JSON writer, so quotes or control characters in a value can't
// break the text.
std::string encode_request(std::string_view request_id, std::string_view kind, const json::Value& payload) {
  std::string body;
  body.reserve(128);
  body += R"({"request_id":)";
  body += json::compact(json::Value(std::string(request_id)));
  body += R"(,"kind":)";
  body += json::compact(json::Value(std::string(kind)));
  body += R"(,"payload":)";
  body += json::compact(payload);
  body += '}';
  return body;
}

std::string request_header(size_t body_len) {
  const auto header = protocol::encode_header(body_len, kMaxRequestLen);
  return std::string(header.begin(), header.end());
}

Response decode_response(std::string_view body) {
  Response resp;
  json::decode(body, [&](json::Reader& r) {
    json::decode_record(r, "Response",
                        {
                            {"request_id", true, [&](json::Reader& f) { resp.request_id = f.string(); }},
                            {"ok", true, [&](json::Reader& f) { resp.ok = f.boolean(); }},
                            {"data", false,
                             [&](json::Reader& f) {
                               // An explicit null is treated like an absent member, so data holds
                               // a value only when the reply carried one; error follows the same
                               // rule.
                               if (!f.null()) resp.data = f.value();
                             }},
                            {"error", false,
                             [&](json::Reader& f) {
                               if (!f.null()) resp.error = f.string();
                             }},
                        },
                        2);
  });
  return resp;
}

std::string read_frame(int fd) { return protocol::read_frame(fd, kMaxReplyLen); }

Response call(std::string_view kind, json::Value payload) {
  return call_at(fs::path(std::string(kIpcBase)), kind, std::move(payload));
}

Response call_at(const fs::path& ipc_base, std::string_view kind, json::Value payload) {
  const uint32_t pid = read_active_pid(ipc_base);
  // The process id is appended to the base's own name, not added below it: base "/x/ipc" and pid
  // 42 give "/x/ipc-42/control.sock".
  const fs::path socket_dir = ipc_base.string() + "-" + std::to_string(pid);
  const fs::path socket_path = socket_dir / "control.sock";
  struct stat st {};
  const io::UniqueFd dir = shared_place::open_directory(socket_dir);
  // Only the existence of the socket matters here, so the stat result is not read; testing it
  // first gives a clearer message than a failed connect.
  if (!dir || ::fstatat(dir.get(), "control.sock", &st, 0) != 0)
    throw ControlClientError::not_running("socket missing at " + text::lossy_utf8(socket_path.native()));
  const io::UniqueFd socket = connect_to(socket_path);
  Response resp = exchange(socket.get(), kind, payload);
  if (resp.ok) return resp;
  // The message must be taken before the next line moves the data into the error.
  std::string message = output::refusal_message(resp.data);
  throw ControlClientError::server(resp.error.value_or("unknown"), std::move(message), std::move(resp.data));
}

}  // namespace vimo::cli::control_client
