#include "log_checkpoints.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "recorder.hpp"
#include "vimo/error.hpp"

namespace vimo::runtime::daemon {

namespace {

// How long the long reads under way may take to end before the attempt is given up for now.
// Within the gate's own bound: reads held at the gate longer go ahead anyway, and a drain
// that waited past it would wait for them too.
constexpr auto kDrainLimit = std::chrono::seconds(8);
static_assert(kDrainLimit < ReadGate::kLongestWait);
// The writer's next commit, which starts the log afresh, is waited for this long at most.
constexpr auto kRestartWait = std::chrono::milliseconds(200);
constexpr int kRestartAttempts = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(5);

bool complete(const db::sqlite::Connection::LogCheckpoint& c) {
  return !c.busy && c.log_pages >= 0 && c.copied_pages == c.log_pages;
}

}  // namespace

void LogLength::report(int pages) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // A shorter log was started afresh: the steps count from its start again.
    const bool afresh = pages < pages_;
    if (afresh) due_ = std::min(due_, kCheckpointStepPages);
    pages_ = pages;
    const bool full = pages_ >= kLogFullPages;
    full_.store(full, std::memory_order_relaxed);
    overfull_.store(pages_ >= kLogOverfullPages, std::memory_order_relaxed);
    // A full log is checkpointed whatever the steps say: output waits for it.
    wake = afresh || full || pages_ >= due_;
  }
  if (wake) changed_.notify_all();
}

LogCheckpoints::LogCheckpoints(const std::filesystem::path& db_path, std::shared_ptr<LogLength> length,
                               Recorder& recorder, ReadGate& long_reads)
    : db_(db::RuntimeDb::open_for_reading(db_path)),
      length_(std::move(length)),
      recorder_(recorder),
      long_reads_(long_reads) {
  // A connection knows the file's log only once it has read it; until then a checkpoint does
  // nothing.
  (void)db_.schema_version();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
}

LogCheckpoints::~LogCheckpoints() {
  {
    std::lock_guard lock(length_->mutex_);
    length_->stopping_ = true;
  }
  length_->changed_.notify_all();
  thread_.join();
}

db::sqlite::Connection::LogCheckpoint LogCheckpoints::checkpoint() {
  try {
    return db_.checkpoint_passive();
  } catch (const std::exception&) {
    return {0, 0, true};
  }
}

void LogCheckpoints::run() {
  for (;;) {
    {
      std::unique_lock lock(length_->mutex_);
      length_->changed_.wait(lock, [&] {
        return length_->stopping_ || length_->pages_ >= length_->due_ || length_->pages_ >= kLogFullPages;
      });
      if (length_->stopping_) return;
    }
    const auto done = checkpoint();
    if (complete(done)) length_->full_.store(false, std::memory_order_relaxed);
    // Also after a complete one: a reader that began just before it can keep the next commit
    // from starting the log afresh.
    const bool long_log = done.log_pages >= kLogRestartPages;
    if (long_log) start_log_afresh();
    std::lock_guard lock(length_->mutex_);
    // A complete checkpoint lets the next commit start the log afresh, which the report sees.
    length_->due_ = (long_log ? length_->pages_ : std::max(length_->pages_, done.log_pages)) + kCheckpointStepPages;
  }
}

// Reads keep back only the log's pages they may still need: a checkpoint usually copies the
// whole log back while they go on, and a read that begins after it reads the store's file
// alone, which never keeps the log from starting afresh. Only when that fails do new long
// reads wait at the gate, and only until a checkpoint is complete, so that a tail waits for a
// checkpoint seldom and never for the writer's next commit. The output is held only for the
// last copy and the restart: never while long reads are waited for, which can take as long
// as a search of the whole store.
void LogCheckpoints::start_log_afresh() {
  if (copy_back_and_restart(false)) return;
  if (drain_long_reads()) copy_back_and_restart(true);
  long_reads_.open();
}

bool LogCheckpoints::drain_long_reads() {
  return long_reads_.close_and_drain(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainLimit));
}

bool LogCheckpoints::copy_back_and_restart(bool gate_closed) {
  // Most of the log is copied back while the output goes on; what it adds meanwhile is the
  // little left to copy with the output held.
  (void)checkpoint();
  recorder_.hold_output();
  const bool restarted = restart_log(gate_closed);
  recorder_.release_output();
  return restarted;
}

bool LogCheckpoints::restart_log(bool gate_closed) {
  for (int attempt = 0; attempt < kRestartAttempts; ++attempt) {
    const auto done = checkpoint();
    if (!complete(done)) {
      // A short read of the event loop's still needs the log's end.
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (gate_closed) long_reads_.open();
    // The writer's next commit, the output's first, starts the log afresh.
    length_->full_.store(false, std::memory_order_relaxed);
    recorder_.release_output();
    std::unique_lock lock(length_->mutex_);
    const bool afresh = length_->changed_.wait_for(
        lock, kRestartWait, [&] { return length_->stopping_ || length_->pages_ < done.log_pages; });
    lock.unlock();
    // A read that began meanwhile may hold the log's end: it is waited for with the output
    // going on.
    if (!afresh && gate_closed) drain_long_reads();
    recorder_.hold_output();
    if (afresh) return true;
  }
  return false;
}

}  // namespace vimo::runtime::daemon
