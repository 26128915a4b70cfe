#include "connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <optional>
#include <variant>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "dispatch.hpp"
#include "logging.hpp"
#include "payload.hpp"
#include "reply_fit.hpp"
#include "session_stop.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon {

namespace {

using protocol::IoError;
using protocol::IoKind;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::string_view kStreamKind = "events.stream";
constexpr size_t kHeader = protocol::kFrameHeaderLen;
// A client must take some of its reply within this long of the last bytes it took: one that
// stops reading would hold the reply's memory and its descriptor for as long as it lives. A
// large reply goes a socket buffer at a time, a turn of the loop and of the client each, so
// on a loaded machine one that keeps reading may take longer than this in all.
constexpr auto kReplyTime = std::chrono::seconds(10);

IoError io_error(const std::error_code& ec) {
  if (ec.category() == asio::system_category()) return IoError::os(ec.value());
  return IoError(IoKind::Os, ec.message(), ec.value());
}

// What has arrived, without waiting; 0 when nothing has.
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

// A request must be complete this long after the connection was accepted, whatever arrives
// meanwhile: a peer cannot keep a connection, its buffer and its descriptor by sending
// slowly, or by sending nothing.
constexpr auto kRequestTime = std::chrono::seconds(10);

class RequestDeadline {
 public:
  explicit RequestDeadline(std::chrono::steady_clock::time_point at) : at_(at) {}

  // Waits until the socket has something to read (bytes, its end or an error, which the next
  // receive reports); fails once the deadline has passed. The timer exists only for a request
  // that did not arrive at once.
  asio::awaitable<void> wait_readable(Socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    // Checked first: a peer that keeps sending must not win every race against the timer.
    if (std::chrono::steady_clock::now() >= at_) throw timed_out();
    if (!timer_) timer_.emplace(socket.get_executor(), at_);
    const auto first = co_await (socket.async_wait(Socket::wait_read, asio::use_awaitable) ||
                                 timer_->async_wait(asio::use_awaitable));
    if (first.index() == 1) throw timed_out();
  }

 private:
  static IoError timed_out() { return IoError(IoKind::TimedOut, "request not complete within 10 s"); }

  std::chrono::steady_clock::time_point at_;
  std::optional<asio::steady_timer> timer_;
};

// Appends what has arrived, up to `want` bytes in all; false when nothing was waiting. The
// buffer grows with what arrives (at most doubling), never to an announced length up front.
bool receive_into(Socket& socket, std::string& buffer, size_t want) {
  const size_t have = buffer.size();
  const size_t room = std::min(want - have, std::max<size_t>(have, 4096));
  buffer.resize(have + room);
  const size_t got = receive_ready(socket, buffer.data() + have, room);
  buffer.resize(have + got);
  return got > 0;
}

asio::awaitable<void> fill(Socket& socket, std::string& buffer, size_t want, RequestDeadline& deadline) {
  while (buffer.size() < want) {
    if (!receive_into(socket, buffer, want)) co_await deadline.wait_readable(socket);
  }
}

asio::awaitable<std::string> read_frame(Socket& socket, RequestDeadline& deadline) {
  std::string in;
  // One receive usually takes the whole request.
  receive_into(socket, in, 4096);
  co_await fill(socket, in, kHeader, deadline);
  std::array<uint8_t, kHeader> header{};
  std::memcpy(header.data(), in.data(), kHeader);
  // The length is checked before the body is read, so a peer can make us hold 16 MiB at most.
  const size_t len = protocol::decode_header(header);
  in.erase(0, kHeader);
  // Bytes past the body (a second frame) are never served, so they are simply dropped.
  if (in.size() > len) in.resize(len);
  co_await fill(socket, in, len, deadline);
  co_return in;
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

std::chrono::milliseconds poll_interval(const json::Value& payload) {
  constexpr uint64_t kDefault = 250, kMin = 100, kMax = 5000;
  return std::chrono::milliseconds(std::max(capped_count(payload, "poll_ms", kDefault, kMax), kMin));
}

protocol::RuntimeResponse stream_frame(const std::string& request_id, int64_t cursor, json::Value list) {
  protocol::RuntimeResponse frame;
  frame.request_id = request_id;
  frame.ok = true;
  frame.data = json::Value{{"cursor", cursor}, {"events", std::move(list)}};
  return frame;
}

// Takes what the peer sent (a stream reads no request after its first, so it is dropped);
// false once the peer has closed its end or the connection failed.
bool peer_still_there(Socket& socket) {
  char dropped[4096];
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), dropped, sizeof dropped, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Sleeps until the timer's instant, watching the socket meanwhile; false as soon as the peer
// has gone (its end, a hang-up or an error), so that a stream nobody reads ends at once.
asio::awaitable<bool> sleep_watching_peer(Socket& socket, asio::steady_timer& timer) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    const auto first = co_await (timer.async_wait(kTuple) || socket.async_wait(Socket::wait_read, kTuple));
    if (first.index() == 0) co_return true;
    if (!peer_still_there(socket)) co_return false;
  }
}

asio::awaitable<void> stream_events(Socket& socket, RuntimeState& state, const protocol::RuntimeRequest& request) {
  if (request.version != 1) {
    co_await write_response(socket, state, bad_version_response(request.request_id, request.version));
    co_return;
  }
  std::optional<StreamParams> read;
  std::string refused;
  try {
    read = read_stream_params(request.payload);
  } catch (const Error& e) {
    refused = e.message();
  }
  if (!read) {
    co_await write_response(socket, state, runtime_error_response(request.request_id, std::move(refused)));
    co_return;
  }
  const StreamParams params = *read;
  const auto limit = static_cast<int64_t>(params.limit);
  int64_t cursor = params.after_id;
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    co_await state.stops().reconcile(state);
    const auto events = state.with_db([&](db::RuntimeDb& db) { return db.list_events_after(cursor, limit); });
    if (!events.empty()) {
      json::Value list = json::Value::array();
      for (const auto& event : events) list.push_back(event.to_json());
      fit_items(list, KeepEnd::First);
      // An event that could never fit a frame (stored before such events were refused) is
      // passed over, so the stream still moves on.
      const size_t sent = std::max<size_t>(list.size(), 1);
      for (size_t i = 0; i < sent; ++i) cursor = std::max(cursor, events[i].id);
      if (!list.empty()) {
        try {
          co_await write_response(socket, state, stream_frame(request.request_id, cursor, std::move(list)));
        } catch (const IoError& e) {
          // The peer has gone: the stream just ends; one that stopped reading is named.
          if (e.kind() == IoKind::TimedOut) logging::reply_not_read(request.kind);
          co_return;
        }
      }
    }
    timer.expires_after(params.poll);
    if (!co_await sleep_watching_peer(socket, timer)) co_return;
  }
}

}  // namespace

StreamParams read_stream_params(const json::Value& payload) {
  StreamParams params;
  params.after_id = signed_integer(payload, "after_id", 0);
  params.limit = capped_count(payload, "limit", 100, 500);
  params.poll = poll_interval(payload);
  return params;
}

namespace {

// The response's frame. A large body is written a slice at a time, and other clients are
// served between the slices; the bytes are protocol::encode_response_frame's.
asio::awaitable<std::string> encode_in_slices(Socket& socket, const protocol::RuntimeResponse& response) {
  constexpr size_t kSlice = 512 * 1024;
  protocol::ResponseEnvelope envelope = protocol::response_envelope(response);
  std::string frame(kHeader, '\0');
  frame += envelope.before_data;
  if (response.data) {
    json::CompactWriter writer(*response.data);
    while (writer.write_some(frame, kSlice)) co_await asio::post(socket.get_executor(), asio::use_awaitable);
  } else {
    frame += "null";
  }
  frame += envelope.after_data;
  co_return frame;
}

// A client that left before its reply, or stopped reading it, is logged as such (true); any
// other failure is the connection's.
bool log_unsent_reply(std::string_view kind, const IoError& e) {
  if (e.kind() == IoKind::TimedOut) {
    logging::reply_not_read(kind);
    return true;
  }
  const bool left = e.kind() == IoKind::WriteZero ||
                    (e.kind() == IoKind::Os && (e.code() == EPIPE || e.code() == ECONNRESET));
  if (left) logging::client_left(kind);
  return left;
}

// A reply goes into the socket in pieces this large, so that what the socket holds for the
// client shrinks a piece at a time as the client reads, which is how a slow reader's progress
// is seen.
constexpr size_t kSendPiece = 16 * 1024;

// Sends what the socket takes of `frame` from `from` on, without waiting; the bytes sent.
size_t send_ready(Socket& socket, const std::string& frame, size_t from) {
  size_t sent = 0;
  while (from + sent < frame.size()) {
    const size_t piece = std::min(kSendPiece, frame.size() - from - sent);
    const ssize_t n = ::send(socket.native_handle(), frame.data() + from + sent, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw IoError::os(errno);
    break;
  }
  return sent;
}

// What the socket still holds for its client, not yet read; nullopt when it cannot say.
std::optional<int> unread(Socket& socket) {
  int held = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &held) != 0) return std::nullopt;
  return held;
}

}  // namespace

asio::awaitable<void> send_frame(Socket& socket, std::string frame) {
  const size_t body_len = frame.size() - kHeader;
  protocol::check_body_len(body_len);
  const auto header = protocol::encode_header(body_len);
  std::memcpy(frame.data(), header.data(), kHeader);
  // A reply usually fits the socket's buffer: one direct send, the reactor only for the rest,
  // which the socket takes a buffer at a time while other clients are served in between.
  size_t done = send_ready(socket, frame, 0);
  if (done == frame.size()) co_return;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(socket.get_executor(), std::chrono::steady_clock::now() + kReplyTime);
  std::optional<int> unread_then = unread(socket);
  for (;;) {
    const auto first = co_await (socket.async_wait(Socket::wait_write, kTuple) || deadline.async_wait(kTuple));
    if (first.index() == 1) {
      // The socket reports room only once the client has read most of what it holds; a client
      // that took some of it meanwhile is still reading.
      const std::optional<int> unread_now = unread(socket);
      if (!unread_now || !unread_then || *unread_now >= *unread_then)
        throw IoError(IoKind::TimedOut, "client did not read its reply within 10 s");
      unread_then = unread_now;
      deadline.expires_after(kReplyTime);
      continue;
    }
    if (const auto [ec] = std::get<0>(first); ec) throw io_error(ec);
    const size_t sent = send_ready(socket, frame, done);
    done += sent;
    if (done == frame.size()) co_return;
    if (sent > 0) deadline.expires_after(kReplyTime);
    unread_then = unread(socket);
  }
}

// A reply built on the loop, counted with the other replies while it is written.
asio::awaitable<void> write_response(Socket& socket, RuntimeState& state, const protocol::RuntimeResponse& response) {
  std::string frame = co_await encode_in_slices(socket, response);
  const ReplyBudget::Hold hold = state.workers().replies().take(frame.size());
  co_await send_frame(socket, std::move(frame));
}

asio::awaitable<void> serve_client(Socket socket, std::shared_ptr<RuntimeState> state, ShutdownSender shutdown) {
  RequestDeadline deadline(std::chrono::steady_clock::now() + kRequestTime);
  check_peer(socket);
  const std::string body = co_await read_frame(socket, deadline);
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
  // A shutdown waits until this request's reply is written.
  const RuntimeState::RequestInFlight in_flight(*state);
  const std::string kind = request.kind;
  Reply reply = co_await async_handle_request(*state, std::move(request), std::move(shutdown));
  try {
    if (reply.frame.empty()) {
      co_await write_response(socket, *state, reply.response);
    } else {
      co_await send_frame(socket, std::move(reply.frame));
    }
  } catch (const IoError& e) {
    if (!log_unsent_reply(kind, e)) throw;
  }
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
