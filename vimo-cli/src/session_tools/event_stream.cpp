#include "session_tools/event_stream.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vimo/error.hpp"
#include "vimo/runtime/protocol.hpp"
#include "vimo/uuid.hpp"

namespace vimo::session_tools {

namespace protocol = runtime::protocol;

namespace {

[[noreturn]] void fail_os(int fd, int errnum) {
  if (fd >= 0) ::close(fd);
  throw Error::os(errnum);
}

// The daemon's socket may sit in a shared directory: a peer of another user gets no request.
void check_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) fail_os(fd, errno);
  if (cred.uid != ::geteuid()) {
    ::close(fd);
    throw Error("event stream socket is served by uid " + std::to_string(cred.uid) + ", not by this user");
  }
}

void handle_frame(std::string_view body, const EventBatchSink& sink) {
  protocol::RuntimeResponse response;
  try {
    response = protocol::decode_response(body);
  } catch (const json::ParseError& e) {
    throw Error(e.text());
  }
  if (!response.ok) {
    if (response.error) {
      throw Error("event stream error [" + response.error->code + "]: " + response.error->message);
    }
    throw Error("event stream error");
  }
  if (!response.data) return;
  if (const json::Value* events = json::array_member(*response.data, "events")) sink(*events);
}

}  // namespace

int connect_event_stream(const std::filesystem::path& socket) {
  const std::string& path = socket.native();
  sockaddr_un addr{};
  if (path.find('\0') != std::string::npos) throw Error("paths must not contain interior null bytes");
  if (path.size() >= sizeof addr.sun_path) throw Error("path must be shorter than SUN_LEN");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_os(-1, errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail_os(fd, errno);
  check_peer(fd);
  return fd;
}

std::string event_stream_request(int64_t after_id) {
  json::Value payload = json::Value::object();
  payload["after_id"] = after_id;
  payload["limit"] = 100;
  payload["poll_ms"] = 250;
  return protocol::encode_request({uuid::new_v4(), 1, "events.stream", std::move(payload)});
}

void read_event_stream(int fd, int64_t after_id, const EventBatchSink& sink) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  try {
    protocol::write_frame(fd, event_stream_request(after_id));
    for (;;) handle_frame(protocol::read_frame(fd), sink);
  } catch (const protocol::IoError& e) {
    throw Error(e.text());
  }
}

}  // namespace vimo::session_tools
