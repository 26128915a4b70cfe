#include "workers.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <asio/post.hpp>
#include <cstdlib>
#include <exception>
#include <utility>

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
  wake_next();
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

namespace {

// What a large reply (a 500-chunk tail: its rows, its JSON and its frame) is built in.
constexpr size_t kReplyMemory = size_t{24} << 20;

// Every page of a fresh heap is faulted in at its first use, which on a virtual machine cost a
// first large reply more than building it (0.5 s and more); freed again, the memory stays in
// this thread's heap, below the trim threshold, for the replies to come.
void fault_in_reply_memory() {
  char* block = static_cast<char*>(std::malloc(kReplyMemory));
  if (!block) return;
  volatile char* page = block;
  for (size_t at = 0; at < kReplyMemory; at += 4096) page[at] = 0;
  std::free(block);
}

}  // namespace

void Workers::prepare() {
  prepared_ = std::make_shared<std::latch>(std::ptrdiff_t(kThreads));
  // Each task holds its thread until all have started, so every worker takes one.
  auto started = std::make_shared<std::latch>(std::ptrdiff_t(kThreads));
  for (size_t i = 0; i < kThreads; ++i) {
    asio::post(pool_, [this, started, prepared = prepared_] {
      started->arrive_and_wait();
      try {
        own_store()->get_session("");
      } catch (const std::exception&) {
        // The first request that needs the store reports it.
      }
      fault_in_reply_memory();
      prepared->count_down();
    });
  }
}

void Workers::wait_prepared() {
  if (prepared_) prepared_->wait();
}

}  // namespace vimo::runtime::daemon
