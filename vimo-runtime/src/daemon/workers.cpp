#include "workers.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <asio/post.hpp>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <utility>

#include <malloc.h>

#include "heap.hpp"

namespace vimo::runtime::daemon {

struct ReplyBudget::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  size_t bytes = 0;
  bool granted = false;
};

ReplyBudget::Hold& ReplyBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void ReplyBudget::Hold::resize(size_t bytes) {
  if (!budget_) return;
  if (bytes > bytes_) {
    budget_->held_ += bytes - bytes_;
  } else {
    budget_->give_back(bytes_ - bytes);
  }
  bytes_ = bytes;
}

void ReplyBudget::Hold::release() {
  if (ReplyBudget* budget = std::exchange(budget_, nullptr)) budget->give_back(bytes_);
}

asio::awaitable<ReplyBudget::Hold> ReplyBudget::reserve(size_t bytes) {
  bytes = std::min(bytes, kTotal);
  if (waiting_.empty() && held_ + bytes <= kTotal) co_return take(bytes);
  Waiter waiter(co_await asio::this_coro::executor);
  waiter.bytes = bytes;
  waiter.wake.expires_at(asio::steady_timer::time_point::max());
  waiting_.push_back(&waiter);
  // A task dropped while it waits (the daemon ending) takes its place out of the queue.
  struct Leave {
    ReplyBudget& budget;
    Waiter& waiter;
    ~Leave() {
      if (!waiter.granted) std::erase(budget.waiting_, &waiter);
    }
  } leave{*this, waiter};
  while (!waiter.granted) {
    auto [ec] = co_await waiter.wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  // wake_next counted the bytes when it granted them.
  co_return Hold(*this, bytes);
}

ReplyBudget::Hold ReplyBudget::take(size_t bytes) {
  held_ += bytes;
  return Hold(*this, bytes);
}

void ReplyBudget::give_back(size_t bytes) {
  held_ -= std::min(bytes, held_);
  held_since_hand_back_ += bytes;
  wake_next();
  if (held_ == 0) arm_hand_back();
}

void ReplyBudget::hand_back_memory_when_idle(const asio::any_io_executor& loop, std::function<void()> hand_back) {
  idle_timer_.emplace(loop);
  hand_back_ = std::move(hand_back);
}

void ReplyBudget::arm_hand_back() {
  // Small replies leave little behind: only after large ones is a trim worth its time.
  constexpr size_t kWorthHandingBack = size_t{4} << 20;
  constexpr auto kIdleFor = std::chrono::seconds(2);
  if (!idle_timer_ || held_since_hand_back_ < kWorthHandingBack) return;
  idle_timer_->expires_after(kIdleFor);
  idle_timer_->async_wait([this](const std::error_code& ec) {
    if (ec || held_ != 0) return;  // a later reply arms it again when it goes
    held_since_hand_back_ = 0;
    hand_back_();
  });
}

void ReplyBudget::wake_next() {
  // In order: a large reply is not passed over for ever by small ones behind it.
  while (!waiting_.empty() && held_ + waiting_.front()->bytes <= kTotal) {
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    held_ += next->bytes;
    next->granted = true;
    next->wake.cancel();
  }
}

db::RuntimeDb* Workers::own_store() {
  if (!pool_.get_executor().running_in_this_thread()) return nullptr;
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard lock(stores_mutex_);
    const auto found = stores_.find(self);
    if (found != stores_.end()) return found->second.get();
  }
  // Opened outside the lock: the other workers go on looking theirs up meanwhile.
  auto opened = std::make_unique<db::RuntimeDb>(db::RuntimeDb::open_for_reading(db_path_));
  std::lock_guard lock(stores_mutex_);
  return (stores_[self] = std::move(opened)).get();
}

void Workers::hand_back_reply_memory_on(const asio::any_io_executor& loop) {
  // On the workers: a trim of a heap that large replies have grown takes milliseconds, and
  // each worker's connection is its own thread's to empty (its cache of the pages read).
  replies_.hand_back_memory_when_idle(loop, [this] { hand_back_arenas(); });
}

namespace {

// malloc_trim empties the free chunks of every arena, but a thread's arena keeps its top, where
// the last large reply built there ends: only a free of a large chunk in that arena shortens it,
// and only past the trim threshold. Past the thread's cache and the fast bins at this size.
void shorten_own_arena() {
  constexpr size_t kLargeChunk = size_t{256} << 10;
  void* volatile chunk = std::malloc(kLargeChunk);
  std::free(chunk);
}

}  // namespace

void Workers::hand_back_arenas() {
  struct Round {
    std::mutex mutex;
    std::condition_variable all_in;
    size_t arrived = 0;
    size_t left = kThreads;
  };
  auto round = std::make_shared<Round>();
  heap::tune(M_TRIM_THRESHOLD, 0);
  for (size_t i = 0; i < kThreads; ++i) {
    asio::post(pool_, [this, round] {
      if (db::RuntimeDb* store = existing_own_store()) store->release_memory();
      {
        // Each waits for the others, so that every worker takes one part: a part run twice on
        // one thread would leave the other's arena as it was.
        std::unique_lock lock(round->mutex);
        ++round->arrived;
        round->all_in.notify_all();
        round->all_in.wait(lock, [&] { return round->arrived == kThreads; });
      }
      shorten_own_arena();
      heap::trim();
      std::lock_guard lock(round->mutex);
      if (--round->left == 0) heap::tune(M_TRIM_THRESHOLD, kHeapTrimThreshold);
    });
  }
}

db::RuntimeDb* Workers::existing_own_store() {
  std::lock_guard lock(stores_mutex_);
  const auto found = stores_.find(std::this_thread::get_id());
  return found == stores_.end() ? nullptr : found->second.get();
}

}  // namespace vimo::runtime::daemon
