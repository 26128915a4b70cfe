// "session.spawn": a program on a PTY, recorded as a live session.
#include "handlers.hpp"
#include "vimo/runtime/daemon/sessions.hpp"

namespace vimo::runtime::daemon::handlers {

nlohmann::json session_spawn(const Request& req) { return daemon::session_spawn(req.state, req.payload); }

}  // namespace vimo::runtime::daemon::handlers
