#pragma once
// A few threads that build replies away from the event loop: reading hundreds of transcript
// chunks and turning them into JSON takes long enough to hold every other client up.
#include <asio/thread_pool.hpp>

namespace vimo::runtime::daemon {

class Workers {
 public:
  Workers() : pool_(kThreads) {}
  asio::thread_pool& pool() { return pool_; }
  // Waits for the replies under way; the daemon does so before its event loop's tasks go.
  void join() { pool_.join(); }

 private:
  static constexpr size_t kThreads = 2;
  asio::thread_pool pool_;
};

}  // namespace vimo::runtime::daemon
