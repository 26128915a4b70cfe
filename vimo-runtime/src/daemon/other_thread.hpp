#pragma once
// Awaiting work that another thread does: the task hands the work over together with a
// completion, which that thread calls once, when the work is done; the task goes on on its own
// executor. Meanwhile the wait counts as the loop's work, so that a loop with nothing else to
// do still waits for the answer.
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "vimo/error.hpp"

namespace vimo::runtime::daemon {

// Awaits `hand_over(done)`, which gives the work to its thread; that thread calls `done(result)`
// once, from wherever it is. No coroutine of its own: g++ 12 destroys a coroutine's parameters
// twice when they are captured by the initiation.
template <typename Result, typename HandOver>
auto await_other_thread(HandOver hand_over) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      [hand_over = std::move(hand_over)](auto handler) mutable {
        using Handler = decltype(handler);
        auto waiting = std::make_shared<Handler>(std::move(handler));
        auto executor = asio::prefer(asio::get_associated_executor(*waiting), asio::execution::outstanding_work.tracked);
        hand_over(std::function<void(Result)>([waiting, executor](Result result) mutable {
          asio::post(executor, [waiting, result = std::move(result)]() mutable { std::move(*waiting)(std::move(result)); });
        }));
      },
      asio::use_awaitable);
}

// What a thread of its own came to: its value, or what it threw.
template <typename T>
struct ThreadOutcome {
  std::optional<T> value;
  std::exception_ptr failure;
  T take() {
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
};

// Awaits f() run on a thread of its own, for work that may never end (a look at a path on a
// file system that does not answer): it then holds neither the loop nor a worker that others
// wait for, and a thread that never ends is left behind.
template <typename F, typename T = std::invoke_result_t<F&>>
auto on_thread_of_its_own(F f) {
  using Outcome = std::shared_ptr<ThreadOutcome<T>>;
  return await_other_thread<Outcome>([f = std::make_shared<F>(std::move(f))](std::function<void(Outcome)> done) {
    auto outcome = std::make_shared<ThreadOutcome<T>>();
    try {
      std::thread([f, done, outcome] {
        try {
          outcome->value.emplace((*f)());
        } catch (...) {
          outcome->failure = std::current_exception();
        }
        done(outcome);
      }).detach();
    } catch (const std::system_error&) {
      outcome->failure = std::make_exception_ptr(Error("failed to spawn thread"));
      done(outcome);
    }
  });
}

}  // namespace vimo::runtime::daemon
