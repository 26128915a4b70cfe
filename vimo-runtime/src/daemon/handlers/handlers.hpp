#pragma once
// The request handlers of the dispatch, one function per request kind, grouped in one file
// per area. A handler reads its payload with the conventions of payload.hpp, returns (or,
// when it waits, completes with) the reply's `data` and throws vimo::Error on failure (the
// outermost message reaches the client).
#include <asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "state.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon::handlers {

struct Request {
  RuntimeState& state;
  const json::Value& payload;
  // Only "daemon.shutdown" sends on it.
  ShutdownSender& shutdown;
};

// A request the daemon makes of itself (its workflows start and stop sessions, a broadcast
// sends): the payload must outlive the handler's task, and it never asks for a shutdown.
inline Request in_process(RuntimeState& state, const json::Value& payload) {
  static ShutdownSender none;  // a default sender sends nowhere
  return Request{state, payload, none};
}

// Answers at once, on the event loop; it reads the store at most (with_db).
using Handler = json::Value (*)(const Request&);
// Waits (for a program to take its input or to end, or for the store's writer to run its
// writes: every store write a request makes is awaited so) as a task on the event loop, so
// that other clients are served meanwhile; the request outlives the task.
using WaitingHandler = asio::awaitable<json::Value> (*)(Request);

// A handler whose reply is built on a worker thread and encoded there into its frame, so that
// a reply that takes long to build and encode (transcripts, searches, lists) holds no other
// client up. Such a handler uses the state only through with_db, for reads: on a worker that
// is the worker's own store connection.
struct BuiltOffTheLoop {
  Handler build;
};
template <Handler H>
inline constexpr BuiltOffTheLoop built_off_the_loop{H};

// A waiting handler whose reply is then built as a BuiltOffTheLoop handler's is: `act` does the
// request's work as a task on the event loop and completes with the payload that `build` then
// reads on a worker (a workflow run's acceptance, whose reply names every session on the run's
// record, which may hold a great many).
struct ActedThenBuilt {
  WaitingHandler act;
  Handler build;
};
template <WaitingHandler A, Handler B>
inline constexpr ActedThenBuilt acted_then_built{A, B};

// Runs `handler` on a worker and completes with the frame of `response` (its envelope) carrying
// the handler's reply; the handler's failure is thrown here.
asio::awaitable<std::string> frame_on_worker(Request req, Handler handler, protocol::RuntimeResponse response);

// One entry of the dispatch table: exactly one of the three is set, but for an ActedThenBuilt
// handler, which sets `waiting` and `off_the_loop`.
struct HandlerRef {
  constexpr HandlerRef(Handler h) : now(h) {}
  constexpr HandlerRef(WaitingHandler h) : waiting(h) {}
  constexpr HandlerRef(BuiltOffTheLoop h) : off_the_loop(h.build) {}
  constexpr HandlerRef(ActedThenBuilt h) : waiting(h.act), off_the_loop(h.build) {}
  constexpr HandlerRef(std::nullptr_t) {}
  explicit operator bool() const { return now || waiting || off_the_loop; }
  Handler now = nullptr;
  WaitingHandler waiting = nullptr;
  Handler off_the_loop = nullptr;
};

// runtime_status.cpp, daemon_shutdown.cpp
json::Value runtime_status(const Request&);
asio::awaitable<json::Value> daemon_shutdown(Request);
// events.cpp
json::Value events_list(const Request&);
asio::awaitable<json::Value> events_notify(Request);
// settings.cpp
json::Value settings_get(const Request&);
asio::awaitable<json::Value> settings_set(Request);
// sessions.cpp. The daemon's workflows also spawn and kill through these, in process.
asio::awaitable<json::Value> session_spawn(Request);
// The same with a write of the caller's own in the transaction that stores the row.
asio::awaitable<json::Value> spawn_session(Request, NewRowWrite with_row);
json::Value session_list(const Request&);
// Fails "timed out" when not all of the message is written 10 s after the request's start.
asio::awaitable<json::Value> session_send(Request);
// Completes once the program has ended.
asio::awaitable<json::Value> session_kill(Request);
asio::awaitable<json::Value> session_delete(Request);
asio::awaitable<json::Value> session_broadcast(Request);
// The id of the one stored session a typed target names (exact id, grid position, id prefix
// or title word). Takes the store mutex itself; the caller must not hold it.
std::string resolve_session(RuntimeState& state, std::string_view target);
// session_read.cpp
asio::awaitable<json::Value> session_read(Request);
// advisor_link.cpp
asio::awaitable<json::Value> advisor_link(Request);
// projects.cpp
asio::awaitable<json::Value> project_add(Request);
asio::awaitable<json::Value> project_use(Request);
json::Value project_list(const Request&);
json::Value project_status(const Request&);
// kanban.cpp
json::Value kanban_snapshot(const Request&);
asio::awaitable<json::Value> kanban_move(Request);
asio::awaitable<json::Value> kanban_add_column(Request);
// transcripts.cpp
json::Value transcript_tail(const Request&);
json::Value transcript_read(const Request&);
json::Value transcript_search(const Request&);
// bootstrap.cpp
asio::awaitable<json::Value> bootstrap_request(Request);
// workflows.cpp
asio::awaitable<json::Value> workflow_propose(Request);
json::Value workflow_crafted(const Request&);
// Completes with the payload of its reply, built by workflow_accepted (acted_then_built).
asio::awaitable<json::Value> workflow_accept(Request);
// An acceptance's reply: the run's status.
json::Value workflow_accepted(const Request&);
asio::awaitable<json::Value> workflow_reject(Request);
json::Value workflow_status(const Request&);
asio::awaitable<json::Value> workflow_stop(Request);
json::Value workflow_list(const Request&);

}  // namespace vimo::runtime::daemon::handlers
