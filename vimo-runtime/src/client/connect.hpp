#pragma once
#include <chrono>

#include "unique_fd.hpp"
#include "vimo/runtime/profile.hpp"

namespace vimo::runtime::client::detail {

inline constexpr std::chrono::milliseconds kDefaultTimeout{15000};

// A connected, close-on-exec stream socket to the profile's daemon, served by this user, with
// send and receive time-outs of `timeout` (the connect waits at most that long too). Throws
// RuntimeClientError NotRunning.
UniqueFd connect_daemon(const profile::ProfilePaths& paths, std::chrono::milliseconds timeout = kDefaultTimeout);

}  // namespace vimo::runtime::client::detail
