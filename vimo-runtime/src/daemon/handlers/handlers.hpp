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

#include "vimo/runtime/daemon/state.hpp"

namespace vimo::runtime::daemon::handlers {

struct Request {
  RuntimeState& state;
  const nlohmann::json& payload;
  // Only "daemon.shutdown" sends on it.
  ShutdownSender& shutdown;
};

// Answers at once, on the event loop.
using Handler = nlohmann::json (*)(const Request&);
// Waits (for a program to take its input or to end) as a task on the event loop, so that
// other clients are served meanwhile; the request outlives the task.
using WaitingHandler = asio::awaitable<nlohmann::json> (*)(Request);

// A handler whose reply is built on a worker thread and encoded there into its frame, so that
// a reply that takes long to build and encode (transcripts, searches, lists) holds no other
// client up. Such a handler uses the state only through with_db, for reads: on a worker that
// is the worker's own store connection.
struct BuiltOffTheLoop {
  Handler build;
};
template <Handler H>
inline constexpr BuiltOffTheLoop built_off_the_loop{H};

// Runs `handler` on a worker and completes with the frame of `response` (its envelope) carrying
// the handler's reply; the handler's failure is thrown here.
asio::awaitable<std::string> frame_on_worker(Request req, Handler handler, protocol::RuntimeResponse response);

// One entry of the dispatch table: exactly one of the three is set.
struct HandlerRef {
  constexpr HandlerRef(Handler h) : now(h) {}
  constexpr HandlerRef(WaitingHandler h) : waiting(h) {}
  constexpr HandlerRef(BuiltOffTheLoop h) : off_the_loop(h.build) {}
  constexpr HandlerRef(std::nullptr_t) {}
  explicit operator bool() const { return now || waiting || off_the_loop; }
  Handler now = nullptr;
  WaitingHandler waiting = nullptr;
  Handler off_the_loop = nullptr;
};

// The handler of a kind, compared byte for byte; empty for an unknown kind.
HandlerRef find_handler(std::string_view kind);

// What a kind without its handler yet answers: the unknown-kind failure.
[[noreturn]] void not_served(std::string_view kind);

// runtime_status.cpp, daemon_shutdown.cpp
nlohmann::json runtime_status(const Request&);
asio::awaitable<nlohmann::json> daemon_shutdown(Request);
// events.cpp
nlohmann::json events_list(const Request&);
nlohmann::json events_notify(const Request&);
// settings.cpp
nlohmann::json settings_get(const Request&);
nlohmann::json settings_set(const Request&);
// session_spawn.cpp
nlohmann::json session_spawn(const Request&);
// session_control.cpp
nlohmann::json session_list(const Request&);
asio::awaitable<nlohmann::json> session_send(Request);
asio::awaitable<nlohmann::json> session_kill(Request);
asio::awaitable<nlohmann::json> session_delete(Request);
asio::awaitable<nlohmann::json> session_broadcast(Request);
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
