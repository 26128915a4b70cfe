#pragma once
// A few threads that build replies away from the event loop: reading hundreds of transcript
// chunks and turning them into JSON takes long enough to hold every other client up. Each
// reads the store through a connection of its own, so a read never holds the store mutex that
// the event loop takes.
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "read_gate.hpp"
#include "vimo/runtime/db/runtime_db.hpp"

namespace vimo::runtime::daemon {

class Workers {
 public:
  explicit Workers(std::filesystem::path db_path) : db_path_(std::move(db_path)), pool_(kThreads) {}
  asio::thread_pool& pool() { return pool_; }
  // Waits for the replies under way; the daemon does so before its event loop's tasks go.
  void join() { pool_.join(); }

  // On a worker's thread, that worker's store connection, for reads only, opened at its first
  // use (a failure to open is thrown); null on any other thread.
  db::RuntimeDb* own_store();
  // Every read on the workers' connections passes it.
  ReadGate& long_reads() { return long_reads_; }

 private:
  static constexpr size_t kThreads = 2;
  const std::filesystem::path db_path_;
  std::mutex stores_mutex_;  // held only to look a connection up or add one
  std::map<std::thread::id, std::unique_ptr<db::RuntimeDb>> stores_;
  ReadGate long_reads_;
  // Last, so that its threads are joined before their connections close.
  asio::thread_pool pool_;
};

}  // namespace vimo::runtime::daemon
