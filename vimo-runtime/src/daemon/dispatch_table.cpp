// Every request kind the dispatch serves. "events.stream" is served by the connection task
// and is deliberately absent.
#include <array>
#include <string_view>
#include <utility>

#include "handlers/handlers.hpp"
#include "vimo/error.hpp"

namespace vimo::runtime::daemon::handlers {

namespace {

// Maps each kind to the way it is served. A plain row runs its handler directly, while one wrapped
// in built_off_the_loop has its reply built on a worker. The array's size is written out, so
// adding a row means raising 32 as well, or the table does not compile.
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
    {"workflow.accept", workflow_accept},
    {"workflow.reject", workflow_reject},
    {"workflow.status", workflow_status},
    {"workflow.stop", workflow_stop},
    {"workflow.list", workflow_list},
}};

}  // namespace

// Scans the rows in order and compares whole names, case included: "session.list" is found,
// "Session.list" is not. The result must be tested before it is called.
HandlerRef find_handler(std::string_view kind) {
  for (const auto& [name, handler] : kTable)
    if (name == kind) return handler;
  return nullptr;
}

// Never returns normally. For "session.lst" the message is "unknown runtime request kind:
// session.lst".
void not_served(std::string_view kind) {
  // The view is copied into a string because a literal and a string_view have no common operator+
  // before C++26.
  throw Error("unknown runtime request kind: " + std::string(kind));
}

}  // namespace vimo::runtime::daemon::handlers
