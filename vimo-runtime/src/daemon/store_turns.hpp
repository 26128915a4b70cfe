#pragma once
// The daemon's own requests go ahead of the recorder at the store's write lock. It stores
// its batches one at a time, and none begins while a request is using the store, so a request
// waits at most for the one batch under way.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vimo::runtime::daemon {

class StoreTurns {
 public:
  class Request {
   public:
    explicit Request(StoreTurns& turns) : turns_(turns) { turns_.begin_request(); }
    ~Request() { turns_.end_request(); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    StoreTurns& turns_;
  };
  class RecorderBatch {
   public:
    explicit RecorderBatch(StoreTurns& turns) : turns_(turns) { turns_.begin_batch(); }
    ~RecorderBatch() { turns_.end_batch(); }
    RecorderBatch(const RecorderBatch&) = delete;
    RecorderBatch& operator=(const RecorderBatch&) = delete;

   private:
    StoreTurns& turns_;
  };

 private:
  // A batch lets requests go first for this long at most: a daemon that is never idle still
  // lets the recorders write.
  static constexpr std::chrono::milliseconds kRequestPrecedence{50};

  void begin_request();
  void end_request();
  void begin_batch();
  void end_batch();

  std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  bool batch_under_way_ = false;
};

}  // namespace vimo::runtime::daemon
