#pragma once
// The long reads of the store (the workers'), held back for a moment when the write-ahead log
// must start afresh: a log can be emptied only once no reader still needs its oldest pages,
// and reads that overlap without end would let it grow without bound. The writer never waits
// here; only a read that is about to begin does, for a bounded time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vimo::runtime::daemon {

class ReadGate {
 public:
  // A read that begins after a wait of `kLongestWait` at most goes ahead regardless.
  static constexpr auto kLongestWait = std::chrono::seconds(10);

  class Pass {
   public:
    explicit Pass(ReadGate& gate) : gate_(gate) { gate_.enter(); }
    ~Pass() { gate_.leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    ReadGate& gate_;
  };

  // Closes the gate and waits until the reads under way have ended, `limit` at most; true when
  // they have.
  bool close_and_drain(std::chrono::milliseconds limit);
  void open();

 private:
  void enter();
  void leave();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  size_t reading_ = 0;
};

}  // namespace vimo::runtime::daemon
