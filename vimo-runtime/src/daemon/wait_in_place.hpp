#pragma once
// Running a task of the event loop to its end from code outside the loop (the daemon body
// after its loop has ended, tests, benchmarks): on a private loop, so timers still work.
#include <asio/co_spawn.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vimo::runtime::daemon {

template <typename T>
T wait_in_place(asio::awaitable<T> task) {
  asio::io_context io(1);
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace vimo::runtime::daemon
