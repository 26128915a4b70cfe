#pragma once
// The request handlers of the dispatch, one function per request kind, grouped in one file
// per area. A handler reads its payload with the conventions of payload.hpp, returns (or,
// when it waits, completes with) the reply's `data` and throws vimo::Error on failure (the
// outermost message reaches the client).
#include <asio/awaitable.hpp>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "state.hpp"

namespace vimo::runtime::daemon::handlers {

struct Request {
  RuntimeState& state;
  const nlohmann::json& payload;
  // Only "daemon.shutdown" sends on it.
  ShutdownSender& shutdown;
};

// A request the daemon makes of itself (its workflows start and stop sessions, a broadcast
// sends): the payload must outlive the handler's task, and it never asks for a shutdown.
inline Request in_process(RuntimeState& state, const nlohmann::json& payload) {
  static ShutdownSender none;  // a default sender sends nowhere
  return Request{state, payload, none};
}

// Answers at once, on the event loop.
using Handler = nlohmann::json (*)(const Request&);
// Waits (for a program to take its input or to end) as a task on the event loop, so that
// other clients are served meanwhile; the request outlives the task.
using WaitingHandler = asio::awaitable<nlohmann::json> (*)(Request);

// Runs `handler` on a worker thread and completes with its reply, so that a reply that takes
// long to build (transcripts, searches, lists) holds no other client up. Such a handler uses
// the state only through the store.
asio::awaitable<nlohmann::json> on_worker(Request req, Handler handler);
template <Handler H>
asio::awaitable<nlohmann::json> built_off_the_loop(Request req) {
  return on_worker(req, H);
}

// One entry of the dispatch table: exactly one of the two is set.
struct HandlerRef {
  constexpr HandlerRef(Handler h) : now(h) {}
  constexpr HandlerRef(WaitingHandler h) : waiting(h) {}
  constexpr HandlerRef(std::nullptr_t) {}
  explicit operator bool() const { return now || waiting; }
  Handler now = nullptr;
  WaitingHandler waiting = nullptr;
};

// runtime_status.cpp, daemon_shutdown.cpp
nlohmann::json runtime_status(const Request&);
asio::awaitable<nlohmann::json> daemon_shutdown(Request);
// events.cpp
nlohmann::json events_list(const Request&);
nlohmann::json events_notify(const Request&);
// settings.cpp
nlohmann::json settings_get(const Request&);
nlohmann::json settings_set(const Request&);
// sessions.cpp. The daemon's workflows also spawn and kill through these, in process.
nlohmann::json session_spawn(const Request&);
nlohmann::json session_list(const Request&);
// Fails "timed out" when not all of the message is written 10 s after the request's start.
asio::awaitable<nlohmann::json> session_send(Request);
// Completes once the program has ended.
asio::awaitable<nlohmann::json> session_kill(Request);
asio::awaitable<nlohmann::json> session_delete(Request);
asio::awaitable<nlohmann::json> session_broadcast(Request);
// The id of the one stored session a typed target names (exact id, grid position, id prefix
// or title word). Takes the store mutex itself; the caller must not hold it.
std::string resolve_session(RuntimeState& state, std::string_view target);
// session_read.cpp
nlohmann::json session_read(const Request&);
// advisor_link.cpp
nlohmann::json advisor_link(const Request&);
// projects.cpp
nlohmann::json project_add(const Request&);
nlohmann::json project_use(const Request&);
nlohmann::json project_list(const Request&);
nlohmann::json project_status(const Request&);
// kanban.cpp
nlohmann::json kanban_snapshot(const Request&);
nlohmann::json kanban_move(const Request&);
nlohmann::json kanban_add_column(const Request&);
// transcripts.cpp
nlohmann::json transcript_tail(const Request&);
nlohmann::json transcript_read(const Request&);
nlohmann::json transcript_search(const Request&);
// bootstrap.cpp
nlohmann::json bootstrap_request(const Request&);
// workflows.cpp
nlohmann::json workflow_propose(const Request&);
nlohmann::json workflow_crafted(const Request&);
nlohmann::json workflow_accept(const Request&);
nlohmann::json workflow_reject(const Request&);
nlohmann::json workflow_status(const Request&);
asio::awaitable<nlohmann::json> workflow_stop(Request);
nlohmann::json workflow_list(const Request&);

}  // namespace vimo::runtime::daemon::handlers
