#pragma once
// A few threads that build replies away from the event loop: reading hundreds of transcript
// chunks and turning them into JSON takes long enough to hold every other client up. Each
// reads the store through a connection of its own, so a read never holds the store mutex that
// the event loop takes.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "read_gate.hpp"
#include "vimo/runtime/db/runtime_db.hpp"

namespace vimo::runtime::daemon {

// The memory of replies built and not yet taken by their clients, bounded in all: a client
// that does not read holds its reply until its deadline, and many such clients must not make
// the daemon build reply after reply meanwhile. Used on the event loop only.
class ReplyBudget {
 public:
  static constexpr size_t kTotal = size_t{256} << 20;

  // A part of the budget, given back when it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    // Down to what the reply turned out to need (or up, without waiting).
    void resize(size_t bytes);
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class ReplyBudget;
    Hold(ReplyBudget& budget, size_t bytes) : budget_(&budget), bytes_(bytes) {}
    void release();
    ReplyBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  // Waits, in turn with the others waiting, until `bytes` fit beside what is held.
  asio::awaitable<Hold> reserve(size_t bytes);
  // For a reply already built: held at once, even beyond the total.
  Hold take(size_t bytes);
  size_t held() const { return held_; }

  // Once no reply has been held for a moment after large ones, `hand_back` runs (posted by the
  // loop's timer): the memory the replies were built in goes back to the system.
  void hand_back_memory_when_idle(const asio::any_io_executor& loop, std::function<void()> hand_back);

 private:
  struct Waiter;
  void give_back(size_t bytes);
  void wake_next();
  void arm_hand_back();
  size_t held_ = 0;
  size_t held_since_hand_back_ = 0;  // the bytes held since the memory last went back
  std::deque<Waiter*> waiting_;
  std::optional<asio::steady_timer> idle_timer_;
  std::function<void()> hand_back_;
};

class Workers {
 public:
  explicit Workers(std::filesystem::path db_path) : db_path_(std::move(db_path)), pool_(kThreads) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  asio::thread_pool& pool() { return pool_; }
  // Waits for the replies under way; the daemon does so before its event loop's tasks go.
  void join() { pool_.join(); }

  // On a worker's thread, that worker's store connection, for reads only (a failure to open is
  // thrown); null on any other thread.
  db::RuntimeDb* own_store();
  // Every read on the workers' connections passes it.
  ReadGate& long_reads() { return long_reads_; }

  // Built replies on their way to clients; the event loop's. The memory of large ones goes
  // back to the system once the replies have been idle for a moment.
  ReplyBudget& replies() { return replies_; }
  void hand_back_reply_memory_on(const asio::any_io_executor& loop);

  // The heap's top is handed back only beyond this much free (set at start-up): the buffers of
  // one large reply stay for the next.
  static constexpr int kHeapTrimThreshold = 64 << 20;

 private:
  // On every worker at once, each in its own arena: its free chunks and its top go back.
  void hand_back_arenas();

  db::RuntimeDb* existing_own_store();

  static constexpr size_t kThreads = 2;
  const std::filesystem::path db_path_;
  std::mutex stores_mutex_;  // held only to look a connection up or add one
  std::map<std::thread::id, std::unique_ptr<db::RuntimeDb>> stores_;
  ReplyBudget replies_;
  ReadGate long_reads_;
  // Last, so that its threads are joined before their connections close.
  asio::thread_pool pool_;
};

// Runs `work` on a worker's thread, where reads use the worker's own store connection, and
// completes with its result (or throws its failure) back on the awaiting task's executor.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> on_worker(Workers& workers, F work) {
  using Result = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      workers.pool(), [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); },
      asio::use_awaitable);
}

}  // namespace vimo::runtime::daemon
