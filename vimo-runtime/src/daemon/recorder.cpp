#include "recorder.hpp"

#include <malloc.h>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "advisor_relay.hpp"
#include "fault_points.hpp"
#include "log_checkpoints.hpp"
#include "logging.hpp"
#include "other_thread.hpp"
#include "vimo/error.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

namespace {

// The sessions whose output is not yet all stored, and the records kept for the store, so
// that a stopping daemon can wait until all are.
class RunningRecorders {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void ended() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    all_ended_.notify_all();
  }
  // Waits until every recording and kept record has ended or `limit` has passed; true when all have.
  bool wait_all(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return all_ended_.wait_for(lock, limit, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_ended_;
  size_t running_ = 0;
};

}  // namespace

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
  };
  mutable std::mutex mutex;
  std::vector<Added> added;  // sessions the thread has not taken on yet
  std::deque<Job> jobs;      // writes handed over, oldest first
  std::deque<Kept> kept;     // records for the store, oldest first
  // The queue of every session being recorded, so that a stopping daemon can tell what is left.
  std::map<std::string, std::shared_ptr<OutputQueue>> recorded;
  std::atomic<uint64_t> kept_settled{0};  // kept records written, or dropped for good
  std::atomic<uint64_t> handed_over{0};   // jobs queued so far
  bool running = false;
  // Output on hold for a checkpoint, and a session's batch being stored meanwhile.
  std::condition_variable batch_ended;
  bool output_held = false;
  bool batch_under_way = false;

  // Starts the thread unless it runs; throws "failed to spawn thread". Called under `mutex`.
  void start_locked(const std::shared_ptr<Shared>& self);
  // Queues the job and wakes the thread; a thread that cannot start fails an awaited job.
  void hand_over(const std::shared_ptr<Shared>& self, Job job);
};

namespace {

using Clock = std::chrono::steady_clock;

// How long a store that cannot take a write for now is left alone before the write is tried
// again (a busy store has already been waited for up to the busy time-out).
constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr auto kHeldOutputLook = std::chrono::milliseconds(5);

// The chunks already waiting are stored in one transaction: one commit and one take of the
// write lock for the lot instead of one per chunk. Rows, cursors and order are those of
// storing them one by one. A request that writes waits for the batch under way, so a batch
// is kept short enough for that wait to stay within a few milliseconds.
constexpr size_t kMaxBatch = 4;
// The recorder only appends: a batch of chunks with their index entries fits in this. A larger
// cache saves some reads of the chunk index's pages, but the memory it churns through stays
// scattered in the heap after the sessions fall idle.
constexpr int kRecorderPageCacheKib = 512;

// Stores the texts in order and empties `texts`, adding each to `stored` (a chunk refused for
// good, such as by the foreign key of a deleted session's row, is dropped and still counts for
// the relay). A failure that can pass is rethrown with what was not stored left in `texts`.
void store_texts(db::RuntimeDb& db, const std::string& session_id, std::vector<std::string>& texts,
                 std::string& stored) {
  try {
    if (texts.size() == 1) {
      db.append_transcript(session_id, "stdout", texts.front());
    } else {
      db.append_transcripts(session_id, "stdout", std::vector<std::string_view>(texts.begin(), texts.end()));
    }
    for (const std::string& t : texts) stored += t;
    texts.clear();
    return;
  } catch (const db::sqlite::PassingError&) {
    throw;  // a rolled-back batch has stored nothing
  } catch (const std::exception&) {
    // One chunk refused for good must not keep the others out: each is tried alone.
  }
  size_t done = 0;
  try {
    for (; done < texts.size(); ++done) {
      try {
        db.append_transcript(session_id, "stdout", texts[done]);
      } catch (const db::sqlite::PassingError&) {
        throw;
      } catch (const std::exception&) {
      }
      stored += texts[done];
    }
  } catch (...) {
    texts.erase(texts.begin(), texts.begin() + ptrdiff_t(done));
    throw;
  }
  texts.clear();
}

// One session's output on its way to the store.
struct Recording {
  Recording(std::string id, OutputReceiver r) : session_id(std::move(id)), receiver(std::move(r)) {}
  std::string session_id;
  OutputReceiver receiver;
  text::Utf8StreamDecoder decoder;
  std::vector<std::string> held;             // taken and decoded, not yet stored; oldest first
  size_t held_read = 0;                      // the bytes read that `held` came from
  std::optional<Clock::time_point> retry_at;  // while held after a failure that can pass
  bool output_ended = false;
  std::string pending;                       // output not yet relayed
  std::optional<Clock::time_point> idle_at;  // when the session counts as paused, after output
};

enum class Outcome { Stored, Held };

class RecorderThread {
 public:
  explicit RecorderThread(Recorder::Shared& shared) : shared_(shared) {}

  // A failure that escapes a turn ends neither the thread nor any recording: what is held
  // stays held and the next turn goes on from there.
  void run() {
    for (;;) {
      try {
        if (turn()) return;
      } catch (const std::exception& e) {
        logging::recorder_failed(e.what());
        shared_.wakeup->wait(Clock::now() + kRetryPause);
      } catch (...) {
        logging::recorder_failed("unknown error");
        shared_.wakeup->wait(Clock::now() + kRetryPause);
      }
    }
  }

 private:
  // True when the thread is to end.
  bool turn() {
    take_added();
    bool took = run_jobs();
    took = write_kept() || took;
    took = record_waiting() || took;
    if (recordings_.empty() && end_if_nothing_left()) return true;
    report_ended();
    if (took) return false;
    const bool all_idle = std::ranges::none_of(recordings_, [](const auto& r) { return r->idle_at.has_value(); });
    if (recorded_since_release_ && all_idle) release_freed_memory();
    shared_.wakeup->wait(next_wake());
    return false;
  }

  void take_added() {
    std::lock_guard lock(shared_.mutex);
    for (Recorder::Shared::Added& a : shared_.added) {
      recordings_.push_back(std::make_unique<Recording>(std::move(a.session_id), std::move(a.receiver)));
    }
    shared_.added.clear();
  }

  // With no session left to record, none added and no record kept, the thread ends: true.
  // Its connection is closed before the last recordings count as ended, so a stopping daemon
  // never exits while the store is still being written.
  bool end_if_nothing_left() {
    {
      std::lock_guard lock(shared_.mutex);
      if (!shared_.added.empty() || !shared_.kept.empty() || !shared_.jobs.empty()) return false;
      shared_.running = false;
    }
    report_ended();
    return true;
  }

  // Runs every write handed over, oldest first. True when any was.
  bool run_jobs() {
    bool ran = false;
    for (;;) {
      Recorder::Shared::Job job;
      {
        std::lock_guard lock(shared_.mutex);
        if (shared_.jobs.empty()) return ran;
        job = std::move(shared_.jobs.front());
        shared_.jobs.pop_front();
      }
      ran = true;
      if (job.kind == Recorder::Shared::Job::Kind::Run) {
        run_one(job);
      } else {
        record_one(job);
      }
    }
  }

  void run_one(Recorder::Shared::Job& job) {
    std::exception_ptr failure;
    try {
      for (StoreWrite& write : job.writes) write(shared_.db);
    } catch (...) {
      failure = std::current_exception();
    }
    job.done(failure);
  }

  // Behind records kept before, or from the first write the store cannot take for now, the
  // records are kept; a failure for good is logged here, and the task that waits is told.
  void record_one(Recorder::Shared::Job& job) {
    using Kind = Recorder::Shared::Job::Kind;
    const bool counted = job.kind == Kind::Keep;  // keep() counted its records in
    Recorded outcome;
    size_t next = 0;
    bool behind = false;
    {
      std::lock_guard lock(shared_.mutex);
      behind = !shared_.kept.empty();
    }
    for (; !behind && next < job.writes.size(); ++next) {
      std::optional<std::string> lost;
      try {
        job.writes[next](shared_.db);
      } catch (const db::sqlite::PassingError& e) {
        if (!kept_retry_at_) logging::records_held(job.session_id, e.what());
        kept_retry_at_ = Clock::now() + kRetryPause;
        break;
      } catch (const std::exception& e) {
        lost = e.what();
      } catch (...) {
        lost = "unknown error";
      }
      if (lost && !counted) {
        logging::record_lost(job.session_id, std::to_string(job.writes.size() - next) + " last records", *lost);
        outcome = Recorded{Recorded::Taken::Lost, *lost};
        next = job.writes.size();
        break;
      }
      if (lost) logging::records_lost(job.session_id, 1);
      if (counted) {
        shared_.kept_settled.fetch_add(1);
        ++ended_;
      }
    }
    if (next < job.writes.size()) {
      if (!counted) outcome.taken = Recorded::Taken::Held;
      std::lock_guard lock(shared_.mutex);
      for (; next < job.writes.size(); ++next) {
        if (!counted) shared_.recording->started();
        shared_.kept.push_back(Recorder::Shared::Kept{job.session_id, std::move(job.writes[next])});
      }
    }
    if (job.recorded) job.recorded(std::move(outcome));
  }

  // A session's batch may be stored unless output is on hold; end_batch() follows a true.
  bool begin_batch() {
    std::lock_guard lock(shared_.mutex);
    if (shared_.output_held || log_full()) return false;
    shared_.batch_under_way = true;
    return true;
  }
  bool log_full() const { return shared_.log_length && shared_.log_length->full(); }

  void end_batch() {
    {
      std::lock_guard lock(shared_.mutex);
      shared_.batch_under_way = false;
    }
    shared_.batch_ended.notify_all();
  }

  void report_ended() {
    for (; ended_ > 0; --ended_) shared_.recording->ended();
  }

  // Writes the kept records in order until one meets a store that cannot take it for now.
  // True when any was settled.
  bool write_kept() {
    const Clock::time_point now = Clock::now();
    if (kept_retry_at_ && now < *kept_retry_at_) return false;
    bool settled = false;
    for (;;) {
      Recorder::Shared::Kept front;
      {
        std::lock_guard lock(shared_.mutex);
        if (shared_.kept.empty()) break;
        front = shared_.kept.front();
      }
      try {
        front.write(shared_.db);
      } catch (const db::sqlite::PassingError& e) {
        if (!kept_retry_at_) logging::records_held(front.session_id, e.what());
        kept_retry_at_ = now + kRetryPause;
        return settled;
      } catch (const std::exception&) {
        logging::records_lost(front.session_id, 1);
      }
      if (kept_retry_at_) {
        logging::records_resumed(front.session_id);
        kept_retry_at_.reset();
      }
      {
        std::lock_guard lock(shared_.mutex);
        shared_.kept.pop_front();
      }
      shared_.kept_settled.fetch_add(1);
      ++ended_;
      settled = true;
    }
    return settled;
  }

  // One turn for every session: the chunks waiting, up to a batch, or its pause or its end.
  // True when any output was taken or stored.
  bool record_waiting() {
    bool took = false;
    const Clock::time_point now = Clock::now();
    for (auto it = recordings_.begin(); it != recordings_.end();) {
      // The requests' writes wait for one session's batch at most.
      took = run_jobs() || took;
      if (!begin_batch()) return took;
      Recording& r = **it;
      bool goes_on = true;
      if (r.held.empty() && !r.output_ended) {
        switch (r.receiver.take_waiting(batch_, kMaxBatch)) {
          case OutputQueue::Wait::Chunk:
            took = true;
            r.idle_at = now + kRecorderIdleWait;
            hold_batch(r);
            break;
          case OutputQueue::Wait::TimedOut:
            if (r.idle_at && now >= *r.idle_at) {
              r.idle_at.reset();
              if (!r.pending.empty()) relay(r, "idle");
            }
            break;
          case OutputQueue::Wait::Closed: {
            r.output_ended = true;
            // A character the output ended in the middle of is stored as what it is: invalid.
            std::string rest = r.decoder.finish();
            if (!rest.empty()) r.held.push_back(std::move(rest));
            break;
          }
        }
      }
      if (!r.held.empty() && (!r.retry_at || now >= *r.retry_at)) {
        const Outcome outcome = store_held(r);
        if (outcome == Outcome::Stored) took = true;
      }
      if (r.output_ended && r.held.empty()) {
        relay(r, "completed");
        goes_on = false;
      }
      end_batch();
      if (goes_on) {
        ++it;
      } else {
        forget(r);
        // The receiver goes with the recording, so the session's tap stops queueing.
        it = recordings_.erase(it);
        ++ended_;
      }
    }
    return took;
  }

  void forget(const Recording& r) {
    std::lock_guard lock(shared_.mutex);
    const auto found = shared_.recorded.find(r.session_id);
    if (found != shared_.recorded.end() && found->second == r.receiver.queue()) shared_.recorded.erase(found);
  }

  // The batch just taken joins what the session holds for the store.
  void hold_batch(Recording& r) {
    for (std::string& chunk : batch_) {
      r.held_read += chunk.size();
      // A character split between two reads is held back and stored with the next chunk.
      r.decoder.decode(chunk);
      if (!chunk.empty()) r.held.push_back(std::move(chunk));
    }
    if (r.held.empty()) settle(r);
  }

  void settle(Recording& r) {
    r.receiver.settle(r.held_read);
    r.held_read = 0;
  }

  Outcome store_held(Recording& r) {
    std::string stored;
    Outcome outcome = Outcome::Stored;
    try {
      if (fault_points::before_storing) fault_points::before_storing(r.held);
      store_texts(shared_.db, r.session_id, r.held, stored);
    } catch (const db::sqlite::PassingError& e) {
      if (!r.retry_at) logging::output_held(r.session_id, e.what());
      r.retry_at = Clock::now() + kRetryPause;
      outcome = Outcome::Held;
    }
    if (outcome == Outcome::Stored) {
      settle(r);
      if (r.retry_at) {
        logging::output_resumed(r.session_id);
        r.retry_at.reset();
      }
    }
    if (!stored.empty()) {
      recorded_since_release_ = true;
      r.pending += stored;
      if (r.pending.size() >= kRelayThreshold) relay(r, "idle");
    }
    return outcome;
  }

  // Relays the pending output and empties it.
  void relay(Recording& r, std::string_view status) {
    if (has_advisor(*shared_.advisor_links, r.session_id)) {
      try {
        relay_to_advisors(shared_.db, r.session_id, status, r.pending, *shared_.live_sessions, *shared_.advisor_links);
      } catch (const std::exception&) {
        // The relay reports nothing to us; an escaped error must not end the recording.
      }
    }
    r.pending.clear();
  }

  // A burst of output passes through the queues in chunks allocated on the readers' threads
  // and freed on ours; glibc keeps that memory in the readers' arenas. Handing it back, with
  // the page cache, once every session falls idle keeps an idle session's footprint at its
  // screen and scrollback.
  void release_freed_memory() {
    recorded_since_release_ = false;
    shared_.db.release_memory();
    ::malloc_trim(0);
  }

  std::optional<Clock::time_point> next_wake() const {
    std::optional<Clock::time_point> next = kept_retry_at_;
    {
      // Output on hold is looked at again soon; the release also wakes the thread.
      std::lock_guard lock(shared_.mutex);
      if (shared_.output_held || log_full()) next = Clock::now() + kHeldOutputLook;
    }
    const auto earlier = [&](const std::optional<Clock::time_point>& t) {
      if (t && (!next || *t < *next)) next = t;
    };
    for (const auto& r : recordings_) {
      earlier(r->idle_at);
      if (!r->held.empty()) earlier(r->retry_at);
    }
    return next;
  }

  Recorder::Shared& shared_;
  std::vector<std::unique_ptr<Recording>> recordings_;
  std::optional<Clock::time_point> kept_retry_at_;  // while the kept records are held
  size_t ended_ = 0;  // recordings and kept records finished and not yet counted as ended
  bool recorded_since_release_ = false;
  std::vector<std::string> batch_;
};

}  // namespace

void Recorder::Shared::start_locked(const std::shared_ptr<Shared>& self) {
  if (running) return;
  try {
    std::thread([self] { RecorderThread(*self).run(); }).detach();
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
  running = true;
}

void Recorder::Shared::hand_over(const std::shared_ptr<Shared>& self, Job job) {
  {
    std::lock_guard lock(mutex);
    if (job.kind == Job::Kind::Keep)
      for (size_t i = 0; i < job.writes.size(); ++i) recording->started();
    jobs.push_back(std::move(job));
    handed_over.fetch_add(1);
    try {
      start_locked(self);
    } catch (const std::exception&) {
      // Kept records stay queued for the next start; an awaited write fails its request.
      if (jobs.back().kind != Job::Kind::Keep) {
        Job failed = std::move(jobs.back());
        jobs.pop_back();
        if (failed.done) failed.done(std::current_exception());
        if (failed.recorded) failed.recorded(Recorded{Recorded::Taken::Lost, "failed to spawn thread"});
      }
    }
  }
  wakeup->signal();
}

namespace {

using Job = Recorder::Shared::Job;

// Hands the job over once awaited, and resumes the awaiting task once the writer has run it.
template <typename Result>
auto hand_over_awaited(std::shared_ptr<Recorder::Shared> shared, std::shared_ptr<Job> job,
                       std::function<void(Result)> Job::*slot) {
  return await_other_thread<Result>(
      [shared = std::move(shared), job = std::move(job), slot](std::function<void(Result)> done) {
        (*job).*slot = std::move(done);
        shared->hand_over(shared, std::move(*job));
      });
}

std::shared_ptr<Job> new_job(Job::Kind kind, std::string session_id, std::vector<StoreWrite> writes) {
  auto job = std::make_shared<Job>();
  job->kind = kind;
  job->session_id = std::move(session_id);
  job->writes = std::move(writes);
  return job;
}

}  // namespace

Recorder::Recorder(db::RuntimeDb writer, std::shared_ptr<LiveSessions> live_sessions,
                   std::shared_ptr<AdvisorLinks> advisor_links, std::shared_ptr<const LogLength> log_length)
    : shared_(std::make_shared<Shared>(std::move(writer), std::move(live_sessions), std::move(advisor_links),
                                       std::move(log_length))) {
  try {
    shared_->db.limit_page_cache(kRecorderPageCacheKib);
  } catch (const std::exception&) {
    // The default cache only costs memory.
  }
}

asio::awaitable<void> Recorder::run(StoreWrite write) {
  std::vector<StoreWrite> writes;
  writes.push_back(std::move(write));
  return hand_over_awaited(shared_, new_job(Job::Kind::Run, {}, std::move(writes)), &Job::done);
}

asio::awaitable<Recorded> Recorder::record(std::string session_id, std::vector<StoreWrite> writes) {
  return hand_over_awaited(shared_, new_job(Job::Kind::Record, std::move(session_id), std::move(writes)),
                           &Job::recorded);
}

void Recorder::record(std::string session_id, std::vector<StoreWrite> writes, std::function<void(Recorded)> done) {
  std::shared_ptr<Job> job = new_job(Job::Kind::Record, std::move(session_id), std::move(writes));
  job->recorded = std::move(done);
  shared_->hand_over(shared_, std::move(*job));
}

namespace {
asio::awaitable<void> done_at_once() { co_return; }
}  // namespace

asio::awaitable<void> Recorder::settled() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->jobs.empty()) return done_at_once();
  }
  return hand_over_awaited(shared_, new_job(Job::Kind::Run, {}, {}), &Job::done);
}

uint64_t Recorder::handed_over() const { return shared_->handed_over.load(); }

void Recorder::hold_output() {
  std::unique_lock lock(shared_->mutex);
  shared_->output_held = true;
  shared_->batch_ended.wait(lock, [&] { return !shared_->batch_under_way; });
}

void Recorder::release_output() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->output_held = false;
  }
  shared_->wakeup->signal();
}

OutputChannel Recorder::new_channel() const {
  return make_output_channel(kOutputBacklogLimit, shared_->wakeup, shared_->budget);
}

void Recorder::add(std::string session_id, OutputReceiver receiver) {
  shared_->recording->started();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->recorded[session_id] = receiver.queue();
    shared_->added.push_back(Shared::Added{session_id, std::move(receiver)});
    try {
      shared_->start_locked(shared_);
    } catch (...) {
      shared_->added.pop_back();
      shared_->recorded.erase(session_id);
      shared_->recording->ended();
      throw;
    }
  }
  shared_->wakeup->signal();
}

void Recorder::keep(std::string session_id, std::vector<StoreWrite> writes) {
  if (writes.empty()) return;
  Job job;
  job.kind = Job::Kind::Keep;
  job.session_id = std::move(session_id);
  job.writes = std::move(writes);
  shared_->hand_over(shared_, std::move(job));
}

bool Recorder::has_kept_records() const {
  std::lock_guard lock(shared_->mutex);
  return !shared_->kept.empty() ||
         std::ranges::any_of(shared_->jobs, [](const Job& j) { return j.kind == Job::Kind::Keep; });
}

bool Recorder::store_all_before_exit(std::chrono::milliseconds no_progress_limit) {
  // Progress is storing what was read before now: output that arrives later (a program that
  // escaped the stop and keeps its terminal open) cannot hold the stop up for ever.
  struct Mark {
    std::shared_ptr<OutputQueue> queue;
    uint64_t read;
  };
  std::vector<Mark> marks;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [id, queue] : shared_->recorded) marks.push_back(Mark{queue, queue->pushed_bytes()});
  }
  const auto progress = [&] {
    uint64_t total = shared_->kept_settled.load();
    for (const Mark& m : marks) total += std::min(m.queue->settled_bytes(), m.read);
    return total;
  };
  constexpr auto kLook = std::chrono::milliseconds(50);
  uint64_t last = progress();
  auto last_change = Clock::now();
  while (!shared_->recording->wait_all(kLook)) {
    if (const uint64_t now = progress(); now != last) {
      last = now;
      last_change = Clock::now();
    } else if (Clock::now() - last_change >= no_progress_limit) {
      std::lock_guard lock(shared_->mutex);
      for (const auto& [id, queue] : shared_->recorded)
        if (const uint64_t left = queue->pushed_bytes() - queue->settled_bytes(); left > 0)
          logging::output_lost(id, left);
      std::map<std::string, size_t> kept;
      for (const Shared::Kept& k : shared_->kept) ++kept[k.session_id];
      for (const Job& j : shared_->jobs)
        if (j.kind == Job::Kind::Keep) kept[j.session_id] += j.writes.size();
      for (const auto& [id, n] : kept) logging::records_lost(id, n);
      return false;
    }
  }
  return true;
}

}  // namespace vimo::runtime::daemon
