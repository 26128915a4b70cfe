#pragma once
// Whether a socket file at a runtime socket path is still served. A daemon that ended without
// its shutdown (killed, say) leaves its socket file behind, and a connect to it is refused.
#include <filesystem>

namespace vimo::runtime::profile {

enum class SocketAnswer {
  Gone,     // nothing is at the path any more
  Refused,  // nobody serves it: a leftover
  Served,   // a process takes connections there, or keeps its queue full
};

// Connects to the socket at `path` once, with a short time-out, and lets go at once. Throws
// vimo::Error with the connect's own reason when it cannot tell (no access, a path too long).
SocketAnswer probe_socket(const std::filesystem::path& path);

}  // namespace vimo::runtime::profile
