#include "vimo/cli/control_client.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "vimo/settings/shared_place.hpp"
#include "vimo/io.hpp"
#include "vimo/text.hpp"
#include "vimo/uuid.hpp"

namespace vimo::cli::control_client {

namespace shared_place = settings::shared_place;

namespace fs = std::filesystem;
namespace protocol = runtime::protocol;

ControlClientError ControlClientError::not_running(std::string text) {
  return ControlClientError(Kind::NotRunning, "Vimo is not running: " + text, text);
}

ControlClientError ControlClientError::io(const protocol::IoError& error) {
  ControlClientError e(Kind::Io, "i/o error: " + error.text(), error.text());
  e.io_kind_ = error.kind();
  e.os_errno_ = error.os_errno();
  return e;
}

ControlClientError ControlClientError::decode(std::string text) {
  return ControlClientError(Kind::Decode, "decode error: " + text, text);
}

ControlClientError ControlClientError::server(std::string code, std::string message,
                                              std::optional<json::Value> details) {
  ControlClientError e(Kind::Server, fmt::format("server error [{}]: {}", code, message), message);
  e.code_ = std::move(code);
  e.details_ = std::move(details);
  return e;
}

namespace {

// The largest request body a 4-byte length can announce.
constexpr uint64_t kMaxRequestLen = UINT32_MAX;

// Closes the socket on every way out of a call.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

uint32_t read_active_pid(const fs::path& ipc_base) {
  const fs::path file = ipc_base / "active-pid";
  const auto fail = [&](const std::string& why) {
    return ControlClientError::not_running("could not read " + text::lossy_utf8(file.native()) + ": " + why);
  };
  // A pid file someone else could have planted counts as no pid file.
  if (!shared_place::usable(ipc_base, shared_place::Kind::Directory) ||
      !shared_place::usable(file, shared_place::Kind::Any))
    throw fail(Error::os_text(ENOENT));
  std::string content;
  try {
    content = io::read_file(file);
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

socklen_t fill_address(const fs::path& path, sockaddr_un& addr) {
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path))
    throw ControlClientError::not_running("connect failed: path must be shorter than SUN_LEN");
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.data(), p.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
}

// The socket's peer must be this user or root: anything else gets no request.
void check_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    throw ControlClientError::not_running("connect failed: " + Error::os_text(errno));
  if (cred.uid != ::geteuid() && cred.uid != 0)
    throw ControlClientError::not_running(
        fmt::format("connect failed: control socket is served by uid {}, not by this user", cred.uid));
}

void set_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kTimeoutSeconds;
  // A socket without time-outs still works; failures here are ignored.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int connect_to(const fs::path& socket_path) {
  sockaddr_un addr;
  const socklen_t addr_len = fill_address(socket_path, addr);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ControlClientError::not_running("connect failed: " + Error::os_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) {
    const int err = errno;
    ::close(fd);
    throw ControlClientError::not_running("connect failed: " + Error::os_text(err));
  }
  return fd;
}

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

uint32_t parse_pid(std::string_view text) {
  std::string_view digits = text::trim(text);
  if (digits.empty()) throw Error("cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) throw Error("invalid digit found in string");
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') throw Error("invalid digit found in string");
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) throw Error("number too large to fit in target type");
  }
  return static_cast<uint32_t>(value);
}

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
  const fs::path socket_dir = ipc_base.string() + "-" + std::to_string(pid);
  const fs::path socket_path = socket_dir / "control.sock";
  struct stat st {};
  if (!shared_place::usable(socket_dir, shared_place::Kind::Directory) || ::stat(socket_path.c_str(), &st) != 0)
    throw ControlClientError::not_running("socket missing at " + text::lossy_utf8(socket_path.native()));
  const Socket socket(connect_to(socket_path));
  check_peer(socket.get());
  set_timeouts(socket.get());
  Response resp = exchange(socket.get(), kind, payload);
  if (resp.ok) return resp;
  std::string message = output::refusal_message(resp.data);
  throw ControlClientError::server(resp.error.value_or("unknown"), std::move(message), std::move(resp.data));
}

}  // namespace vimo::cli::control_client
