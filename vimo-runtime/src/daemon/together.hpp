#pragma once
// Waiting together on the event loop's thread: a latch that any number of tasks wait on until
// it opens, turns that tasks naming one key take one at a time, and a run of tasks that all go
// at once and are awaited as one.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace vimo::runtime::daemon {

// Opens once; every task that waits, before or after, goes on from then. Loop thread only.
class LoopLatch {
 public:
  explicit LoopLatch(const asio::any_io_executor& executor)
      : opened_(executor, asio::steady_timer::time_point::max()) {}

  bool is_open() const { return open_; }
  void open() {
    open_ = true;
    opened_.cancel();
  }
  asio::awaitable<void> wait() {
    if (!open_) co_await opened_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

 private:
  bool open_ = false;
  asio::steady_timer opened_;
};

// Tasks that name one key go one at a time, in the order they asked; the others wait without
// holding the loop. A task holds its turn until its Turn goes. Loop thread only.
class LoopTurns {
 public:
  class Turn {
   public:
    Turn(LoopTurns& turns, std::string key) : turns_(&turns), key_(std::move(key)) {}
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)), key_(std::move(other.key_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_) turns_->pass(key_);
    }

   private:
    LoopTurns* turns_;
    std::string key_;
  };

  asio::awaitable<Turn> take(std::string key) {
    Line& line = lines_[key];
    if (!line.held) {
      line.held = true;
      co_return Turn(*this, std::move(key));
    }
    const auto mine = std::make_shared<LoopLatch>(co_await asio::this_coro::executor);
    line.waiting.push_back(mine);
    co_await mine->wait();  // opened once the turn has passed to this task
    co_return Turn(*this, std::move(key));
  }

 private:
  struct Line {
    bool held = false;
    // Weak: a waiter whose task went while waiting is passed over.
    std::deque<std::weak_ptr<LoopLatch>> waiting;
  };

  void pass(const std::string& key) {
    const auto it = lines_.find(key);
    if (it == lines_.end()) return;
    while (!it->second.waiting.empty()) {
      const std::shared_ptr<LoopLatch> next = it->second.waiting.front().lock();
      it->second.waiting.pop_front();
      if (next) {
        next->open();
        return;
      }
    }
    lines_.erase(it);
  }

  std::map<std::string, Line> lines_;
};

// Runs task(i) for every i below `count`, all at once, and completes once every one has; a
// task's failure is its own and ends nothing else.
template <typename MakeTask>
asio::awaitable<void> all_together(size_t count, MakeTask task) {
  const auto executor = co_await asio::this_coro::executor;
  struct Left {
    Left(const asio::any_io_executor& e, size_t n) : tasks(n), latch(e) {}
    size_t tasks;
    LoopLatch latch;
  };
  const auto left = std::make_shared<Left>(executor, count);
  for (size_t i = 0; i < count; ++i)
    asio::co_spawn(executor, task(i), [left](const std::exception_ptr&) {
      if (--left->tasks == 0) left->latch.open();
    });
  if (left->tasks > 0) co_await left->latch.wait();
}

}  // namespace vimo::runtime::daemon
