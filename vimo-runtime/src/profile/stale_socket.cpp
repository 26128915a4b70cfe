#include "vimo/runtime/stale_socket.hpp"

#include <cerrno>
#include <chrono>

#include "vimo/error.hpp"
#include "vimo/unix_socket.hpp"

namespace vimo::runtime::profile {

namespace {

// Short: a listener whose queue stays full must not hold up the caller.
constexpr auto kProbeTimeout = std::chrono::milliseconds(100);

}  // namespace

SocketAnswer probe_socket(const std::filesystem::path& path) {
  io::ConnectOptions probe;
  // Any listener counts, perhaps of another profile or user.
  probe.peer = io::PeerPolicy::Any;
  probe.connect_timeout = kProbeTimeout;
  try {
    (void)io::connect_unix(path, probe);
    return SocketAnswer::Served;
  } catch (const io::ConnectError& e) {
    switch (e.code()) {
      case ETIMEDOUT: return SocketAnswer::Served;
      case ENOENT: return SocketAnswer::Gone;
      case ECONNREFUSED: return SocketAnswer::Refused;
      default: throw Error(e.message());
    }
  }
}

}  // namespace vimo::runtime::profile
