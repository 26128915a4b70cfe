#include "vimo/runtime/daemon/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <vector>

#include "reply_fit.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/daemon/payload.hpp"

namespace vimo::runtime::daemon {

namespace {

using protocol::IoError;
using protocol::IoKind;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kStreamKind = "events.stream";

IoError io_error(const std::error_code& ec) {
  if (ec.category() == asio::system_category()) return IoError::os(ec.value());
  return IoError(IoKind::Os, ec.message(), ec.value());
}

asio::awaitable<void> read_exact(Socket& socket, void* data, size_t len) {
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(data, len), kTuple);
  (void)got;
  if (ec == asio::error::eof) throw IoError(IoKind::UnexpectedEof, "early eof");
  if (ec) throw io_error(ec);
}

// Most clients have sent their whole request by the time it is accepted: one receive into a
// small buffer takes the header and the body together, without waiting on the reactor.
// Returns 0 when nothing has arrived yet.
size_t receive_ready(Socket& socket, char* data, size_t len) {
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), data, len, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) throw IoError(IoKind::UnexpectedEof, "early eof");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw IoError::os(errno);
  }
}

asio::awaitable<std::string> read_frame(Socket& socket) {
  constexpr size_t kHeader = protocol::kFrameHeaderLen;
  std::array<char, 4096> first;
  size_t got = receive_ready(socket, first.data(), first.size());
  if (got < kHeader) {
    co_await read_exact(socket, first.data() + got, kHeader - got);
    got = kHeader;
  }
  std::array<uint8_t, kHeader> header{};
  std::memcpy(header.data(), first.data(), kHeader);
  // The length is checked before the body buffer exists, so a peer can make us hold 16 MiB at most.
  const size_t len = protocol::decode_header(header);
  std::string body(len, '\0');
  // Bytes past the body (a second frame) are never served, so they are simply dropped.
  const size_t have = std::min(got - kHeader, len);
  std::memcpy(body.data(), first.data() + kHeader, have);
  if (have < len) co_await read_exact(socket, body.data() + have, len - have);
  co_return body;
}

// Every client is this user, or a program this daemon started; anyone else gets no request.
void check_peer(Socket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) throw IoError::os(errno);
  // The daemon never changes its user, so the id is read once.
  static const uid_t self = ::geteuid();
  if (cred.uid != self) throw Error("peer uid " + std::to_string(cred.uid) + " is not allowed");
}

std::chrono::milliseconds poll_interval(const nlohmann::json& payload) {
  constexpr int64_t kDefault = 250, kMin = 100, kMax = 5000;
  if (!payload.is_object()) return std::chrono::milliseconds(kDefault);
  const auto it = payload.find("poll_ms");
  if (it == payload.end()) return std::chrono::milliseconds(kDefault);
  if (it->is_number_unsigned()) {
    const uint64_t ms = it->get<uint64_t>();
    return std::chrono::milliseconds(std::clamp<uint64_t>(ms, kMin, kMax));
  }
  if (it->is_number_integer() && it->get<int64_t>() >= 0)
    return std::chrono::milliseconds(std::clamp<int64_t>(it->get<int64_t>(), kMin, kMax));
  return std::chrono::milliseconds(kDefault);
}

protocol::RuntimeResponse stream_frame(const std::string& request_id, int64_t cursor, nlohmann::json list) {
  protocol::RuntimeResponse frame;
  frame.request_id = request_id;
  frame.ok = true;
  frame.data = nlohmann::json{{"cursor", cursor}, {"events", std::move(list)}};
  return frame;
}

asio::awaitable<void> stream_events(Socket& socket, RuntimeState& state, const protocol::RuntimeRequest& request) {
  if (request.version != 1) {
    co_await write_response(socket, bad_version_response(request.request_id, request.version));
    co_return;
  }
  const StreamParams params = read_stream_params(request.payload);
  const auto limit = static_cast<int64_t>(params.limit);
  int64_t cursor = params.after_id;
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    state.reconcile_live_statuses();
    const auto events = state.with_db([&](db::RuntimeDb& db) { return db.list_events_after(cursor, limit); });
    if (!events.empty()) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& event : events) list.push_back(event.to_json());
      fit_items(list, KeepEnd::First);
      // An event that could never fit a frame (stored before such events were refused) is
      // passed over, so the stream still moves on.
      const size_t sent = std::max<size_t>(list.size(), 1);
      for (size_t i = 0; i < sent; ++i) cursor = std::max(cursor, events[i].id);
      if (!list.empty()) {
        try {
          co_await write_response(socket, stream_frame(request.request_id, cursor, std::move(list)));
        } catch (const IoError&) {
          co_return;  // the peer has gone: the stream just ends
        }
      }
    }
    timer.expires_after(params.poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

StreamParams read_stream_params(const nlohmann::json& payload) {
  StreamParams params;
  params.after_id = signed_integer(payload, "after_id", 0);
  params.limit = capped_count(payload, "limit", 100, 500);
  params.poll = poll_interval(payload);
  return params;
}

asio::awaitable<void> write_response(Socket& socket, const protocol::RuntimeResponse& response) {
  const std::string body = protocol::encode_response(response);
  protocol::check_body_len(body.size());
  const auto header = protocol::encode_header(body.size());
  // A reply usually fits the socket's buffer: one direct send, the reactor only for the rest.
  iovec parts[2] = {{const_cast<uint8_t*>(header.data()), header.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  ssize_t sent = ::sendmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) throw IoError::os(errno);
    sent = 0;
  }
  const size_t done = static_cast<size_t>(sent);
  if (done == header.size() + body.size()) co_return;
  const size_t header_left = done < header.size() ? header.size() - done : 0;
  const size_t body_from = done > header.size() ? done - header.size() : 0;
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header.data() + header.size() - header_left, header_left),
                                                  asio::buffer(body.data() + body_from, body.size() - body_from)};
  auto [ec, written] = co_await asio::async_write(socket, buffers, kTuple);
  (void)written;
  if (ec == asio::error::eof) throw IoError(IoKind::WriteZero, "failed to write whole buffer");
  if (ec) throw io_error(ec);
}

asio::awaitable<void> serve_client(Socket socket, std::shared_ptr<RuntimeState> state, ShutdownSender shutdown) {
  check_peer(socket);
  const std::string body = co_await read_frame(socket);
  protocol::RuntimeRequest request;
  try {
    request = protocol::decode_request(body);
  } catch (const json::ParseError& e) {
    throw IoError(IoKind::InvalidData, e.text());
  }
  if (request.kind == kStreamKind) {
    co_await stream_events(socket, *state, request);
    co_return;
  }
  const protocol::RuntimeResponse response = co_await state->async_handle_request(std::move(request), std::move(shutdown));
  co_await write_response(socket, response);
}

std::string diagnostic(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    return e.report();
  } catch (const json::ParseError& e) {
    return e.text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace vimo::runtime::daemon
