// One request to one response, and every request kind the dispatch serves. "events.stream"
// is served by the connection task and is deliberately absent.
#include "dispatch.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "handlers/handlers.hpp"
#include "recorder.hpp"
#include "session_stop.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "wait_in_place.hpp"
#include "workers.hpp"

namespace vimo::runtime::daemon {

namespace {

using namespace handlers;


constexpr std::array<std::pair<std::string_view, HandlerRef>, 32> kTable{{
    {"runtime.status", runtime_status},
    {"daemon.shutdown", daemon_shutdown},
    {"events.list", built_off_the_loop<events_list>},
    {"events.notify", events_notify},
    {"session.spawn", session_spawn},
    {"session.list", built_off_the_loop<session_list>},
    {"session.send", session_send},
    {"session.kill", session_kill},
    {"session.delete", session_delete},
    {"session.broadcast", session_broadcast},
    {"session.read", session_read},
    {"advisor.link", advisor_link},
    {"project.add", project_add},
    {"project.use", project_use},
    {"project.list", project_list},
    {"project.status", project_status},
    {"kanban.snapshot", kanban_snapshot},
    {"kanban.move", kanban_move},
    {"kanban.add_column", kanban_add_column},
    {"settings.get", settings_get},
    {"settings.set", settings_set},
    {"transcript.tail", built_off_the_loop<transcript_tail>},
    {"transcript.read", built_off_the_loop<transcript_read>},
    {"transcript.search", built_off_the_loop<transcript_search>},
    {"bootstrap.request", bootstrap_request},
    {"workflow.propose", workflow_propose},
    {"workflow.crafted", workflow_crafted},
    {"workflow.accept", acted_then_built<workflow_accept, workflow_accepted>},
    {"workflow.reject", workflow_reject},
    {"workflow.status", workflow_status},
    {"workflow.stop", workflow_stop},
    {"workflow.list", workflow_list},
}};

// The handler of a kind, compared byte for byte; empty for an unknown kind.
HandlerRef find_handler(std::string_view kind) {
  for (const auto& [name, handler] : kTable)
    if (name == kind) return handler;
  return nullptr;
}

// Reconciles, then runs the handler of the request's kind; throws the handler's error, or
// "unknown runtime request kind: <kind>".
asio::awaitable<Reply> dispatch(RuntimeState& state, const protocol::RuntimeRequest& request,
                                ShutdownSender& shutdown) {
  const uint64_t handed_over = state.recorder().handed_over();
  co_await state.stops().reconcile(state);
  // What the reconciling handed to the writer is in the store before the request reads it; a
  // request that found nothing to reconcile waits for no one else's writes.
  if (state.recorder().handed_over() != handed_over) co_await state.writes_settled();
  const HandlerRef handler = find_handler(request.kind);
  if (!handler) throw Error("unknown runtime request kind: " + request.kind);
  // Once the shutdown has begun, only a further shutdown request is served: it waits for the
  // one under way.
  if (state.shutting_down() && request.kind != "daemon.shutdown") throw Error(kShuttingDown);
  const handlers::Request req{state, request.payload, shutdown};
  Reply reply;
  reply.response.request_id = request.request_id;
  reply.response.ok = true;
  if (handler.off_the_loop) {
    // An acted-then-built handler's reply is built from what its work completed with.
    json::Value acted;
    if (handler.waiting) acted = co_await handler.waiting(req);
    const handlers::Request build{state, handler.waiting ? acted : request.payload, shutdown};
    // Room for the largest frame before it is built; what it did not need is given back.
    ReplyBudget& budget = state.workers().replies();
    reply.hold = co_await budget.reserve(protocol::kFrameHeaderLen + protocol::kMaxFrameLen);
    reply.frame = co_await handlers::frame_on_worker(build, handler.off_the_loop, reply.response);
    reply.hold.resize(reply.frame.size());
  } else if (handler.waiting) {
    reply.response.data = co_await handler.waiting(req);
  } else {
    reply.response.data = handler.now(req);
  }
  co_return reply;
}

}  // namespace

protocol::RuntimeResponse bad_version_response(const std::string& request_id, uint32_t version) {
  protocol::RuntimeResponse resp;
  resp.request_id = request_id;
  resp.ok = false;
  resp.error = protocol::RuntimeError{
      "bad_version", "protocol version " + std::to_string(version) + " is not supported by vimod 1"};
  return resp;
}

protocol::RuntimeResponse runtime_error_response(const std::string& request_id, std::string message) {
  protocol::RuntimeResponse resp;
  resp.request_id = request_id;
  resp.ok = false;
  resp.error = protocol::RuntimeError{"runtime_error", std::move(message)};
  return resp;
}

asio::awaitable<Reply> async_handle_request(RuntimeState& state, protocol::RuntimeRequest request,
                                            ShutdownSender shutdown) {
  if (request.version != 1) co_return Reply{bad_version_response(request.request_id, request.version), {}, {}};
  try {
    co_return co_await dispatch(state, request, shutdown);
  } catch (const Error& e) {
    // Only the outermost message reaches the client; its causes stay inside.
    co_return Reply{runtime_error_response(request.request_id, e.message()), {}, {}};
  } catch (const std::exception& e) {
    co_return Reply{runtime_error_response(request.request_id, e.what()), {}, {}};
  }
}

protocol::RuntimeResponse handle_request(RuntimeState& state, protocol::RuntimeRequest request,
                                         ShutdownSender shutdown) {
  Reply reply = wait_in_place(async_handle_request(state, std::move(request), std::move(shutdown)));
  if (reply.frame.empty()) return std::move(reply.response);
  return protocol::decode_response(std::string_view(reply.frame).substr(protocol::kFrameHeaderLen));
}

}  // namespace vimo::runtime::daemon
