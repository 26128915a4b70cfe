#pragma once
// Typing into live sessions from the event loop, which never waits on a program: the bytes go
// to the terminal as it takes them, and the send waits for room as a task of the loop.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "vimo/core/session.hpp"

namespace vimo::runtime::daemon {

class SessionInputs {
 public:
  using Clock = std::chrono::steady_clock;

  struct Typed {
    size_t written = 0;          // bytes the program was given
    std::exception_ptr failure;  // set when not all were: "timed out", "session {id} is not live" or the I/O error
  };

  // Types `bytes` into the session once the sends to it that came before are done. What is
  // not written by `deadline` (the wait for the turn included) is dropped, never typed later.
  // Only the event loop's thread calls this.
  asio::awaitable<Typed> type(std::string id, std::shared_ptr<core::session::Session> session, std::string bytes,
                              Clock::time_point deadline);

  // The session is stopping: every send to it, queued or typing, ends at once with "session
  // {id} is not live" (what was written stays counted); nothing more is typed. Only the event
  // loop's thread calls this.
  void end_session(const std::string& id);

 private:
  struct Waiter;
  class Turn;

  // Per session id, the sends in the order they came; the first one is typing.
  std::map<std::string, std::deque<Waiter*>> queues_;
};

}  // namespace vimo::runtime::daemon
