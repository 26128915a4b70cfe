#include <thread>

#include "fault_points.hpp"
#include "log_checkpoints.hpp"
#include "logging.hpp"
#include "recorder_jobs.hpp"

namespace vimo::runtime::daemon {

using Job = Recorder::Shared::Job;

namespace {

// A log past its full length has outrun the checkpoints while the output waited: the commits
// of a flood of requests keep any checkpoint from copying all of it back. The requests'
// writes then wait for one too, this long at most each turn.
constexpr auto kFullLogPause = std::chrono::seconds(1);
constexpr auto kFullLogLook = std::chrono::milliseconds(1);

void pause_while_log_full(const std::shared_ptr<const LogLength>& log) {
  if (!log || !log->overfull()) return;
  const auto until = RecorderClock::now() + kFullLogPause;
  while (log->full() && RecorderClock::now() < until) std::this_thread::sleep_for(kFullLogLook);
}

// A request's write waits for the store's locks until its own deadline at the latest; the
// writer's other writes wait the whole time-out again.
class LockWaitsUntil {
 public:
  LockWaitsUntil(db::RuntimeDb& db, std::optional<RecorderClock::time_point> deadline) : db_(db) {
    db_.wait_for_locks_until(deadline);
  }
  ~LockWaitsUntil() { db_.wait_for_locks_until(std::nullopt); }
  LockWaitsUntil(const LockWaitsUntil&) = delete;
  LockWaitsUntil& operator=(const LockWaitsUntil&) = delete;

 private:
  db::RuntimeDb& db_;
};

}  // namespace

bool RequestWrites::run_queued() {
  pause_while_log_full(shared_.log_length);
  size_t left = 0;
  {
    std::lock_guard lock(shared_.mutex);
    left = shared_.jobs.size();
  }
  const bool ran = left > 0;
  for (; left > 0; --left) {
    Job job;
    {
      std::lock_guard lock(shared_.mutex);
      if (shared_.jobs.empty()) break;
      job = std::move(shared_.jobs.front());
      shared_.jobs.pop_front();
      shared_.job_running = true;
    }
    if (fault_points::before_request_write) fault_points::before_request_write();
    {
      const LockWaitsUntil bound(shared_.db, job.deadline);
      if (job.kind == Job::Kind::Run) {
        run_one(job);
      } else {
        record_one(job);
      }
    }
    job_ended();
  }
  return ran;
}

void RequestWrites::job_ended() {
  {
    std::lock_guard lock(shared_.mutex);
    shared_.job_running = false;
  }
  shared_.writes_idle.notify_all();
}

void RequestWrites::run_one(Job& job) {
  std::exception_ptr failure;
  try {
    for (StoreWrite& write : job.writes) write(shared_.db);
  } catch (...) {
    failure = std::current_exception();
  }
  job.done(failure);
}

namespace {

// Kept from `next` on: held when each of them is in the spool.
Recorded kept_outcome(const std::vector<StoreWrite>& writes, size_t next) {
  for (; next < writes.size(); ++next)
    if (!writes[next].spooled) return Recorded{Recorded::Taken::Unkept, writes[next].no_room};
  return Recorded{Recorded::Taken::Held, {}};
}

}  // namespace

// Behind records kept before, or from the first write the store cannot take for now, the
// records are kept; a failure for good is logged here, and the task that waits is told.
void RequestWrites::record_one(Job& job) {
  const bool counted = job.kind == Job::Kind::Keep;  // keep() counted its records in
  // Here rather than where they are handed over: the spool's lock is held while it flushes,
  // and the event loop must not wait on that.
  shared_.spool->make_room(job.writes);
  Recorded outcome;
  size_t next = 0;
  bool behind = false;
  {
    std::lock_guard lock(shared_.mutex);
    behind = !shared_.kept.empty() || shared_.spooling;
  }
  for (; !behind && next < job.writes.size(); ++next) {
    std::optional<std::string> lost;
    try {
      job.writes[next](shared_.db);
    } catch (const db::sqlite::PassingError& e) {
      if (!kept_retry_at_) logging::records_held(job.session_id, e.what());
      kept_retry_at_ = RecorderClock::now() + kRecorderRetryPause;
      std::lock_guard lock(shared_.mutex);
      shared_.held_why = e.what();
      break;
    } catch (const std::exception& e) {
      lost = e.what();
    } catch (...) {
      lost = "unknown error";
    }
    if (lost && !counted) {
      logging::record_lost(job.session_id, std::to_string(job.writes.size() - next) + " last records", *lost);
      outcome = Recorded{Recorded::Taken::Lost, *lost};
      for (; next < job.writes.size(); ++next) shared_.spool->give_back(job.writes[next]);
      break;
    }
    shared_.spool->give_back(job.writes[next]);
    if (lost) logging::records_lost(job.session_id, 1);
    if (counted) {
      shared_.kept_settled.fetch_add(1);
      ++ended_;
    }
  }
  if (next < job.writes.size()) {
    const Recorded kept = keep_rest(job, next, counted);
    if (!counted) outcome = kept;
  }
  if (job.recorded) job.recorded(std::move(outcome));
}

// On disk in the spool before anyone hears they are kept, then in order for the store.
Recorded RequestWrites::keep_rest(Job& job, size_t next, bool counted) {
  std::vector<StoreWrite*> rest;
  for (size_t i = next; i < job.writes.size(); ++i) rest.push_back(&job.writes[i]);
  shared_.spool->append(rest);
  Recorded outcome = kept_outcome(job.writes, next);
  std::lock_guard lock(shared_.mutex);
  for (; next < job.writes.size(); ++next) {
    if (!counted) shared_.recording->started();
    shared_.kept.push_back(Recorder::Shared::Kept{job.session_id, std::move(job.writes[next])});
  }
  return outcome;
}

bool RequestWrites::write_kept() {
  const RecorderClock::time_point now = RecorderClock::now();
  if (kept_retry_at_ && now < *kept_retry_at_) return false;
  bool settled = false;
  for (;;) {
    Recorder::Shared::Kept front;
    {
      std::lock_guard lock(shared_.mutex);
      if (shared_.kept.empty() || shared_.spooling) break;
      front = shared_.kept.front();
      shared_.kept_writing = true;
    }
    bool held = false;
    try {
      store_spooled(shared_.db, front.write);
    } catch (const db::sqlite::PassingError& e) {
      if (!kept_retry_at_) logging::records_held(front.session_id, e.what());
      kept_retry_at_ = now + kRecorderRetryPause;
      held = true;
      std::lock_guard lock(shared_.mutex);
      shared_.held_why = e.what();
    } catch (const std::exception& e) {
      logging::record_lost(front.session_id, held_description(front.write.held), e.what());
      try {
        mark_spooled(shared_.db, front.write);
      } catch (const std::exception&) {
        // The next start tries it again, and logs it again.
      }
    }
    if (!held) shared_.spool->give_back(front.write);
    bool all_stored = false;
    {
      std::lock_guard lock(shared_.mutex);
      shared_.kept_writing = false;
      if (!held) shared_.kept.pop_front();
      all_stored = shared_.kept.empty() && !shared_.spooling;
    }
    shared_.writes_idle.notify_all();
    if (held) return settled;
    if (fault_points::on_kept_record_stored) fault_points::on_kept_record_stored(stored_++);
    if (kept_retry_at_) {
      logging::records_resumed(front.session_id);
      kept_retry_at_.reset();
    }
    if (all_stored) forget_spool();
    shared_.kept_settled.fetch_add(1);
    ++ended_;
    settled = true;
  }
  return settled;
}

// Every line this daemon spooled is stored: the spool goes, and its mark with it.
void RequestWrites::forget_spool() {
  for (const std::string& mark : shared_.spool->stored_all()) {
    try {
      shared_.db.delete_meta(mark);
    } catch (const std::exception&) {
      // A mark of a spool that is gone names nothing.
    }
  }
}

}  // namespace vimo::runtime::daemon
