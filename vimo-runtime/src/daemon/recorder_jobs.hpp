#pragma once
// Inside the store's one writer: what its thread shares with the callers, and its jobs, each in
// a file of its own: the requests' writes with the records kept for the store and their
// retries (recorder_requests.cpp), the sessions' output (recorder_output.cpp) and a stopping
// daemon's drain (recorder_drain.cpp). The thread (recorder.cpp) takes turns at them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recorder.hpp"

namespace vimo::runtime::daemon {

using RecorderClock = std::chrono::steady_clock;

// How long a store that cannot take a write for now is left alone before the write is tried
// again (a busy store has already been waited for up to the busy time-out).
inline constexpr auto kRecorderRetryPause = std::chrono::milliseconds(100);

// The sessions whose output is not yet all stored, and the records kept for the store, so
// that a stopping daemon can wait until all are.
class RunningRecorders {
 public:
  void started();
  void ended();
  // Waits until every recording and kept record has ended or `limit` has passed; true when all have.
  bool wait_all(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable all_ended_;
  size_t running_ = 0;
};

struct Recorder::Shared {
  Shared(db::RuntimeDb writer, std::shared_ptr<LiveSessions> live, std::shared_ptr<AdvisorLinks> advisors,
         std::shared_ptr<const LogLength> log)
      : db(std::move(writer)),
        live_sessions(std::move(live)),
        advisor_links(std::move(advisors)),
        log_length(std::move(log)) {}

  // Used only by the thread that runs (one at a time).
  db::RuntimeDb db;
  const std::shared_ptr<LiveSessions> live_sessions;
  const std::shared_ptr<AdvisorLinks> advisor_links;
  const std::shared_ptr<const LogLength> log_length;  // null: no bound
  const std::shared_ptr<RunningRecorders> recording = std::make_shared<RunningRecorders>();
  const std::shared_ptr<OutputWakeup> wakeup = std::make_shared<OutputWakeup>();
  const std::shared_ptr<OutputBudget> budget = std::make_shared<OutputBudget>();
  std::shared_ptr<HeldRecordsSpool> spool;

  struct Added {
    std::string session_id;
    OutputReceiver receiver;
  };
  struct Kept {
    std::string session_id;
    StoreWrite write;
  };
  // A write handed over. Run: its failure goes back. Record: a session's records, kept when
  // they cannot be stored for now, a failure for good going back. Keep: the same, not awaited.
  struct Job {
    enum class Kind { Run, Record, Keep };
    Kind kind = Kind::Run;
    std::string session_id;
    std::vector<StoreWrite> writes;
    std::function<void(std::exception_ptr)> done;  // Run
    std::function<void(Recorded)> recorded;       // Record
    // Run and Record: how long a store held by another connection is waited for.
    std::optional<RecorderClock::time_point> deadline;
  };
  mutable std::mutex mutex;
  std::vector<Added> added;  // sessions the thread has not taken on yet
  std::deque<Job> jobs;      // writes handed over, oldest first
  std::deque<Kept> kept;     // records for the store, oldest first
  std::string held_why;      // why the store last refused them
  // The queue of every session being recorded, so that a stopping daemon can tell what is left.
  std::map<std::string, std::shared_ptr<OutputQueue>> recorded;
  std::atomic<uint64_t> kept_settled{0};  // kept records written, or dropped for good
  std::atomic<uint64_t> handed_over{0};   // jobs queued so far
  bool running = false;
  // A job taken off `jobs` and not yet done, or a kept record being written: the drain waits
  // for it before it takes the kept records over, so none is both stored and spooled.
  bool job_running = false;
  bool kept_writing = false;
  bool spooling = false;  // the drain took the kept records over: the thread leaves them alone
  std::condition_variable writes_idle;
  // Output on hold for a checkpoint, and a session's batch being stored meanwhile.
  std::condition_variable batch_ended;
  bool output_held = false;
  bool batch_under_way = false;

  // Starts the thread unless it runs; throws "failed to spawn thread". Called under `mutex`.
  void start_locked(const std::shared_ptr<Shared>& self);
  // Queues the job and wakes the thread; a thread that cannot start fails an awaited job.
  void hand_over(const std::shared_ptr<Shared>& self, Job job);
};

// The requests' writes, and the records kept for the store with their retries.
class RequestWrites {
 public:
  // `ended` counts the kept records settled, for the thread to report.
  RequestWrites(Recorder::Shared& shared, size_t& ended) : shared_(shared), ended_(ended) {}

  // Runs the writes that were queued when it began, oldest first, so that writes handed over
  // meanwhile wait for the next turn; true when any was.
  bool run_queued();
  // Writes the kept records in order until one meets a store that cannot take it for now.
  // True when any was settled.
  bool write_kept();
  // When the kept records are tried again.
  std::optional<RecorderClock::time_point> retry_at() const { return kept_retry_at_; }

 private:
  void run_one(Recorder::Shared::Job& job);
  void record_one(Recorder::Shared::Job& job);
  // Kept, in order after those before: `job`'s writes from `next` on, written to the spool
  // first; how they were taken comes back.
  Recorded keep_rest(Recorder::Shared::Job& job, size_t next, bool counted);
  void forget_spool();
  void job_ended();

  Recorder::Shared& shared_;
  size_t& ended_;
  std::optional<RecorderClock::time_point> kept_retry_at_;  // while the kept records are held
  size_t stored_ = 0;                                       // kept records stored so far
};

struct Recording;

// The sessions' output on its way to the store: a few chunks of each session in turn, with the
// UTF-8 carry between reads, the relay to advisors and the memory handed back at idle.
class OutputRecordings {
 public:
  // `ended` counts the recordings finished, for the thread to report.
  OutputRecordings(Recorder::Shared& shared, size_t& ended);
  ~OutputRecordings();

  // Takes on the sessions added since.
  void take_added();
  bool empty() const { return recordings_.empty(); }
  // One turn for every session: the chunks waiting, up to a batch, or its pause or its end;
  // `between` runs before each session's batch. True when any output was taken or stored.
  bool record_waiting(const std::function<bool()>& between);
  // Once every session has fallen idle after output, the memory it passed through goes back.
  void release_memory_if_idle();
  // The earliest a session's pause or retry is due, when before `next`.
  void earliest_due(std::optional<RecorderClock::time_point>& next) const;

 private:
  bool begin_batch();
  void end_batch();
  bool log_full() const;
  void forget(const Recording& r);
  void hold_batch(Recording& r);
  void settle(Recording& r);
  bool store_held(Recording& r);
  void relay(Recording& r, std::string_view status);

  Recorder::Shared& shared_;
  size_t& ended_;
  std::vector<std::unique_ptr<Recording>> recordings_;
  bool recorded_since_release_ = false;
  std::vector<std::string> batch_;
};

}  // namespace vimo::runtime::daemon
