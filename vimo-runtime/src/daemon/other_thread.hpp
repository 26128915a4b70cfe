#pragma once
// Awaiting work that another thread does: the task hands the work over together with a
// completion, which that thread calls once, when the work is done; the task goes on on its own
// executor. Meanwhile the wait counts as the loop's work, so that a loop with nothing else to
// do still waits for the answer.
#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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
// wait for. Past `bound` the wait gives up with a null outcome; what the thread comes to later
// is dropped there, on that thread, and a thread that never ends is left behind.
template <typename F, typename T = std::invoke_result_t<F&>>
asio::awaitable<std::shared_ptr<ThreadOutcome<T>>> on_thread_of_its_own(F f, std::chrono::steady_clock::duration bound) {
  using Outcome = std::shared_ptr<ThreadOutcome<T>>;
  struct Race {
    std::mutex mutex;
    bool settled = false;  // the wait has its outcome, or has given up
    Outcome outcome;
    asio::steady_timer wake;
    explicit Race(asio::any_io_executor executor) : wake(std::move(executor)) {}
  };
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  race->wake.expires_after(bound);
  try {
    std::thread([race, f = std::move(f)]() mutable {
      auto outcome = std::make_shared<ThreadOutcome<T>>();
      try {
        outcome->value.emplace(f());
      } catch (...) {
        outcome->failure = std::current_exception();
      }
      std::lock_guard lock(race->mutex);
      if (race->settled) return;
      race->settled = true;
      race->outcome = std::move(outcome);
      asio::post(race->wake.get_executor(), [race] { race->wake.cancel(); });
    }).detach();
  } catch (const std::system_error&) {
    auto failed = std::make_shared<ThreadOutcome<T>>();
    failed->failure = std::make_exception_ptr(Error("failed to spawn thread"));
    co_return failed;
  }
  co_await race->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(race->mutex);
  race->settled = true;
  co_return race->outcome;
}

}  // namespace vimo::runtime::daemon
