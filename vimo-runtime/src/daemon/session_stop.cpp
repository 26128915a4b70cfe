#include "session_stop.hpp"

#include <signal.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

namespace vimo::runtime::daemon {

namespace {

using SessionPtr = std::shared_ptr<core::session::Session>;

constexpr int kChecks = 5;
constexpr auto kCheckInterval = std::chrono::milliseconds(50);
// SIGKILL cannot be refused, but the program ends only once the kernel has run its exit: the
// caller waits for that, a little at most (a program stuck in the kernel ends later).
constexpr int kEndChecks = 100;
constexpr auto kEndCheckInterval = std::chrono::milliseconds(10);

// Drops the sessions whose programs have ended; true when none is left.
bool drop_ended(std::vector<SessionPtr>& running) {
  std::erase_if(running, [](const SessionPtr& s) { return s->program_ended(); });
  return running.empty();
}

}  // namespace

asio::awaitable<void> end_programs(std::vector<SessionPtr> sessions, int32_t signal, LastResort last_resort) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto pause = [&timer](std::chrono::milliseconds interval) {
    timer.expires_after(interval);
    return timer.async_wait(asio::use_awaitable);
  };
  for (const SessionPtr& s : sessions) s->begin_kill(signal);
  std::vector<SessionPtr> running = sessions;
  for (int check = 0; check < kChecks; ++check) {
    if (check > 0) co_await pause(kCheckInterval);
    if (drop_ended(running)) break;
  }
  if (last_resort == LastResort::Group)
    for (const SessionPtr& s : running) s->begin_kill(SIGKILL);
  for (const SessionPtr& s : sessions) s->end_kill();
  for (int check = 0; check < kEndChecks && !drop_ended(running); ++check) co_await pause(kEndCheckInterval);
}

}  // namespace vimo::runtime::daemon
