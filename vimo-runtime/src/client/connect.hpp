#pragma once
#include <chrono>
#include <string>

#include "vimo/io.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/unix_socket.hpp"

namespace vimo::runtime::client::detail {

// A connected, close-on-exec stream socket to the profile's daemon, served by this user,
// with 15 s connect, send and receive time-outs. Throws RuntimeClientError NotRunning.
io::UniqueFd connect_daemon(const profile::ProfilePaths& paths);

// With the options of client::daemon_connect_options, or others built from them.
io::UniqueFd connect_daemon(const profile::ProfilePaths& paths, const io::ConnectOptions& options);
// The same with `timeout` for the connect, each send and each receive.
io::UniqueFd connect_daemon(const profile::ProfilePaths& paths, std::chrono::milliseconds timeout);

// Why no daemon could serve the socket VIMO_RUNTIME_SOCKET names (empty, no address, not a
// socket, another user's, in a directory that is not there), "VIMO_RUNTIME_SOCKET ..."; an
// empty text when one could (nothing there yet, a socket left behind, one that is served) or
// when the variable does not name the socket.
std::string named_socket_fault(const profile::ProfilePaths& paths);
// True when VIMO_RUNTIME_SOCKET names a socket file that refuses connections: nobody serves it.
bool named_socket_refused(const profile::ProfilePaths& paths);

}  // namespace vimo::runtime::client::detail
