#pragma once
#include <chrono>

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

}  // namespace vimo::runtime::client::detail
