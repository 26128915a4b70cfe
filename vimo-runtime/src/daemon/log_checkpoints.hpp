#pragma once
// The write-ahead log's checkpoints, on a thread and a connection of their own, so that neither
// the writer nor a request ever waits for one. Each commit of the writer reports the log's
// length; once it has grown by a step, a passive checkpoint copies back what no reader still
// needs while the writer goes on, and the writer's next commit after a complete one starts the
// log afresh. A writer that outruns the checkpoints, or long reads that overlap without a pause,
// would keep any checkpoint from completing and the log would grow without bound: past a limit
// new long reads wait at their gate until those under way have ended, every write going on
// meanwhile; a checkpoint then copies the rest back and the log starts afresh, the output held
// (the requests' writes still go) only for that last copy. Past a higher limit the writer
// itself holds its output back until then, and past a third its requests' writes too, for a
// bounded moment each turn, so that even a flood of them lets a checkpoint catch up.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "read_gate.hpp"
#include "vimo/runtime/db/runtime_db.hpp"

namespace vimo::runtime::daemon {

class Recorder;

// Pages of 4 KiB: a checkpoint every 8 MiB of log, the log started afresh past 32 MiB, and no
// output stored past 48 MiB until it has been (the requests' writes still go).
inline constexpr int kCheckpointStepPages = 2048;
inline constexpr int kLogRestartPages = 8192;
inline constexpr int kLogFullPages = 12288;
// Past 64 MiB the checkpoints do not catch up while the requests' writes go on (a flood of
// them): those wait too, a bounded moment, until a checkpoint is complete.
inline constexpr int kLogOverfullPages = 16384;

// What the writer's commits tell the checkpointer; shared, so that the writer's connection can
// report before the checkpointer exists and after it has gone.
class LogLength {
 public:
  // The writer's commit hook: never waits.
  void report(int pages);
  // The log has reached the length at which output waits for it to start afresh.
  bool full() const { return full_.load(std::memory_order_relaxed); }
  // The log has grown past full all the same: the requests' writes wait for the checkpoint too.
  bool overfull() const { return overfull_.load(std::memory_order_relaxed); }

 private:
  friend class LogCheckpoints;
  std::mutex mutex_;
  std::condition_variable changed_;
  int pages_ = 0;
  int due_ = kCheckpointStepPages;  // the length that calls for the next checkpoint
  bool stopping_ = false;
  std::atomic<bool> full_{false};
  std::atomic<bool> overfull_{false};
};

class LogCheckpoints {
 public:
  // Starts the thread; throws "failed to spawn thread" or the store's error.
  LogCheckpoints(const std::filesystem::path& db_path, std::shared_ptr<LogLength> length, Recorder& recorder,
                 ReadGate& long_reads);
  ~LogCheckpoints();
  LogCheckpoints(const LogCheckpoints&) = delete;
  LogCheckpoints& operator=(const LogCheckpoints&) = delete;

 private:
  void run();
  // Copies back what it can; a failure counts as a checkpoint that copied nothing.
  db::sqlite::Connection::LogCheckpoint checkpoint();
  void start_log_afresh();
  // A checkpoint while the output goes on, then restart_log with the output held; true when
  // the log started afresh.
  bool copy_back_and_restart(bool gate_closed);
  // Closes the gate and waits for the long reads under way, the writes going on; true when
  // they ended within the bound.
  bool drain_long_reads();
  // Checkpoints until one is complete and the writer's next commit starts the log afresh, a
  // few attempts at most; true when it did. With the output on hold on entry and on return.
  bool restart_log(bool gate_closed);

  db::RuntimeDb db_;
  const std::shared_ptr<LogLength> length_;
  Recorder& recorder_;
  ReadGate& long_reads_;
  std::thread thread_;
};

}  // namespace vimo::runtime::daemon
