// The memory of built replies is bounded in all: a reply that does not fit waits its turn, in
// order, until replies before it are taken or let go.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <vector>

#include "workers.hpp"

namespace vimo::runtime::daemon {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(ReplyBudget, AReplyBeyondTheTotalWaitsItsTurnInOrder) {
  asio::io_context io;
  ReplyBudget budget;
  std::optional<ReplyBudget::Hold> unread = budget.take(200 * kMiB);
  std::vector<int> granted;
  std::vector<ReplyBudget::Hold> holds;
  const auto ask = [&](int id, size_t bytes) {
    asio::co_spawn(io, [&, id, bytes]() -> asio::awaitable<void> {
      holds.push_back(co_await budget.reserve(bytes));
      granted.push_back(id);
    }, asio::detached);
  };
  ask(1, 16 * kMiB);  // fits beside the unread reply
  ask(2, 48 * kMiB);  // does not
  ask(3, 1 * kMiB);   // would fit, but waits behind the second
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(granted, std::vector<int>{1});
  EXPECT_EQ(budget.held(), 216 * kMiB);

  unread.reset();  // its client took it, or its deadline let it go
  io.restart();
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(granted, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(budget.held(), 65 * kMiB);
  holds.front().resize(kMiB);  // the first turned out small
  EXPECT_EQ(budget.held(), 50 * kMiB);
  holds.clear();
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace vimo::runtime::daemon
