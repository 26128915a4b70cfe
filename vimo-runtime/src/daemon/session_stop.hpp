#pragma once
// Ending session programs without holding up the event loop.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "vimo/core/session.hpp"

namespace vimo::runtime::daemon {

// How a stop ends the programs that outlast its checks.
enum class LastResort {
  Program,  // SIGKILL to the program, as a kill does
  Group,    // SIGKILL to its process group as well, as the daemon's shutdown does
};

// Ends every program together: `signal` to each process group and SIGHUP to each program,
// then checks 50 ms apart (five in all), then SIGKILL to those still running. Completes once
// every program has ended, or shortly after the SIGKILL if one cannot end at once.
asio::awaitable<void> end_programs(std::vector<std::shared_ptr<core::session::Session>> sessions, int32_t signal,
                                   LastResort last_resort);

}  // namespace vimo::runtime::daemon
