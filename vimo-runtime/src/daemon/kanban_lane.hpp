#pragma once
// The board lane a session's status puts its card in, when no lane was chosen for it.
#include <string>
#include <string_view>

namespace vimo::runtime::daemon {

// Spaces and underscores removed and ASCII letters lower-cased, then: finished statuses
// "done", not yet started "queued", active "running", waiting on a person "needs-input",
// anything else "waiting".
std::string lane_for_status(std::string_view status);

}  // namespace vimo::runtime::daemon
