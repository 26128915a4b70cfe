#pragma once
#include "unique_fd.hpp"
#include "vimo/runtime/profile.hpp"

namespace vimo::runtime::client::detail {

// A connected, close-on-exec stream socket to the profile's daemon, served by this user,
// with 15 s send and receive time-outs. Throws RuntimeClientError NotRunning.
UniqueFd connect_daemon(const profile::ProfilePaths& paths);

}  // namespace vimo::runtime::client::detail
