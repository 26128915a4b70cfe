#include "recorder.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <iterator>
#include <thread>
#include <vector>

#include "logging.hpp"
#include "other_thread.hpp"
#include "recorder_jobs.hpp"
#include "vimo/error.hpp"

namespace vimo::runtime::daemon {

namespace {

// The recorder only appends: a batch of chunks with their index entries fits in this. A larger
// cache saves some reads of the chunk index's pages, but the memory it churns through stays
// scattered in the heap after the sessions fall idle.
constexpr int kRecorderPageCacheKib = 512;

// The one thread: each turn runs the requests' writes queued when it began, the kept records
// due, and one batch of every session's output, the writes queued meanwhile run before each
// batch. However many writes the requests hand over, every turn stores output, and a write
// waits for one batch at most.
class RecorderThread {
 public:
  explicit RecorderThread(Recorder::Shared& shared)
      : shared_(shared), requests_(shared, ended_), output_(shared, ended_) {}

  // A failure that escapes a turn ends neither the thread nor any recording: what is held
  // stays held and the next turn goes on from there.
  void run() {
    for (;;) {
      try {
        if (turn()) return;
      } catch (const std::exception& e) {
        logging::recorder_failed(e.what());
        shared_.wakeup->wait(RecorderClock::now() + kRecorderRetryPause);
      } catch (...) {
        logging::recorder_failed("unknown error");
        shared_.wakeup->wait(RecorderClock::now() + kRecorderRetryPause);
      }
    }
  }

 private:
  // True when the thread is to end.
  bool turn() {
    output_.take_added();
    bool took = requests_.run_queued();
    took = requests_.write_kept() || took;
    took = output_.record_waiting([this] { return requests_.run_queued(); }) || took;
    if (output_.empty() && end_if_nothing_left()) return true;
    report_ended();
    if (took) return false;
    output_.release_memory_if_idle();
    std::optional<RecorderClock::time_point> next = requests_.retry_at();
    output_.earliest_due(next);
    shared_.wakeup->wait(next);
    return false;
  }

  // With no session left to record, none added and no record kept, the thread ends: true.
  // It stops running before the last recordings count as ended, so a stopping daemon never
  // exits while the store is still being written.
  bool end_if_nothing_left() {
    {
      std::lock_guard lock(shared_.mutex);
      if (!shared_.added.empty() || (!shared_.kept.empty() && !shared_.spooling) || !shared_.jobs.empty())
        return false;
      shared_.running = false;
    }
    report_ended();
    return true;
  }

  void report_ended() {
    for (; ended_ > 0; --ended_) shared_.recording->ended();
  }

  Recorder::Shared& shared_;
  size_t ended_ = 0;  // recordings and kept records finished and not yet counted as ended
  RequestWrites requests_;
  OutputRecordings output_;
};

}  // namespace

void RunningRecorders::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void RunningRecorders::ended() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  all_ended_.notify_all();
}

bool RunningRecorders::wait_all(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return all_ended_.wait_for(lock, limit, [&] { return running_ == 0; });
}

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

std::shared_ptr<Job> new_job(Job::Kind kind, std::string session_id, std::vector<StoreWrite> writes,
                             std::optional<RecorderClock::time_point> by = std::nullopt) {
  auto job = std::make_shared<Job>();
  job->kind = kind;
  job->session_id = std::move(session_id);
  job->writes = std::move(writes);
  if (kind != Job::Kind::Keep) {
    const auto bound = RecorderClock::now() + kRequestStoreBound;
    job->deadline = by ? std::min(*by, bound) : bound;
  }
  return job;
}

}  // namespace

std::string not_yet_kept(std::string_view done, std::string_view record, std::string_view why) {
  return std::string(done) + ", but its " + std::string(record) +
         " is not yet kept: the store refuses it for now and " + std::string(why);
}

Recorder::Recorder(db::RuntimeDb writer, std::shared_ptr<LiveSessions> live_sessions,
                   std::shared_ptr<AdvisorLinks> advisor_links, std::shared_ptr<const LogLength> log_length,
                   std::filesystem::path spool_file)
    : shared_(std::make_shared<Shared>(std::move(writer), std::move(live_sessions), std::move(advisor_links),
                                       std::move(log_length))) {
  shared_->spool = std::make_shared<HeldRecordsSpool>(std::move(spool_file));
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

asio::awaitable<Recorded> Recorder::record(std::string session_id, std::vector<StoreWrite> writes,
                                           std::optional<Deadline> by) {
  return hand_over_awaited(shared_, new_job(Job::Kind::Record, std::move(session_id), std::move(writes), by),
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
    if (shared_->jobs.empty() && !shared_->job_running) return done_at_once();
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

void Recorder::keep_unapplied(UnappliedRecords unapplied) {
  if (unapplied.records.empty()) return;
  shared_->spool->take_over(std::move(unapplied.marks), unapplied.whole);
  {
    std::lock_guard lock(shared_->mutex);
    // Ahead of any kept meanwhile: they were answered before.
    std::deque<Shared::Kept> first;
    for (auto& [session_id, write] : unapplied.records) {
      shared_->recording->started();
      first.push_back(Shared::Kept{session_id, std::move(write)});
    }
    shared_->kept.insert(shared_->kept.begin(), std::make_move_iterator(first.begin()),
                         std::make_move_iterator(first.end()));
    shared_->start_locked(shared_);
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

}  // namespace vimo::runtime::daemon
