#include "session_stop.hpp"

#include <signal.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "live_session.hpp"
#include "logging.hpp"
#include "session_input.hpp"
#include "state.hpp"
#include "together.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/db/sqlite.hpp"

namespace vimo::runtime::daemon {

namespace {

using Clock = std::chrono::steady_clock;
using SessionPtr = std::shared_ptr<core::session::Session>;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A store that has taken nothing of an end's records this long after they were handed over is
// holding them (behind earlier records it refuses for now): the end counts as held.
constexpr auto kHeldAfter = std::chrono::seconds(1);
constexpr auto kFirstLook = std::chrono::milliseconds(1);
constexpr auto kLongestLook = std::chrono::milliseconds(20);

// How far the recorder got with an end's records; written on its thread, read on the loop's.
struct Progress {
  enum State : int { Pending, Stored, Held, Lost };
  std::atomic<int> state{Pending};
  std::atomic<bool> removed{false};
  std::mutex mutex;
  std::string failure;
};

json::Value code_json(std::optional<int32_t> code) { return code ? json::Value(*code) : json::Value(nullptr); }

// One record, reporting to `progress`: a refusal that can pass is thrown on (the recorder
// holds the record and tries again); one for good is logged and dropped.
StoreWrite tracked(std::string id, std::string what, bool last, const std::shared_ptr<Progress>& progress,
                   StoreWrite write) {
  return [id = std::move(id), what = std::move(what), last, progress, write = std::move(write)](db::RuntimeDb& db) {
    try {
      write(db);
    } catch (const db::sqlite::PassingError&) {
      int pending = Progress::Pending;
      progress->state.compare_exchange_strong(pending, Progress::Held);
      throw;
    } catch (const std::exception& e) {
      logging::record_lost(id, what, e.what());
      {
        std::lock_guard lock(progress->mutex);
        progress->failure = e.what();
      }
      progress->state = Progress::Lost;
      return;
    }
    if (last && progress->state.load() != Progress::Lost) progress->state = Progress::Stored;
  };
}

std::string kill_status(int32_t signal) { return signal == SIGKILL ? "killed" : "stopped"; }

StoreWrite status_write(const std::string& id, std::string status, std::optional<int32_t> code) {
  return [id, status = std::move(status), code](db::RuntimeDb& db) { db.update_session_status(id, status, code); };
}

StoreWrite event_write(const std::string& id, std::string kind, std::string message, json::Value payload) {
  return [id, kind = std::move(kind), message = std::move(message), payload = std::move(payload)](db::RuntimeDb& db) {
    db.append_event(kind, id, message, payload);
  };
}

std::vector<StoreWrite> end_writes(const std::string& id, const EndFacts& facts,
                                   const std::shared_ptr<Progress>& progress) {
  struct Named {
    std::string what;
    StoreWrite write;
  };
  std::vector<Named> named;
  switch (facts.cause) {
    case EndCause::Exited: {
      const std::string status = facts.failure ? "failed" : facts.exit_code == 0 ? "done" : "exited";
      named.push_back({"status " + status, status_write(id, status, facts.exit_code)});
      named.push_back({"event session.exited",
                       event_write(id, "session.exited", status, {{"exit_code", code_json(facts.exit_code)}})});
      break;
    }
    case EndCause::Killed: {
      const std::string status = kill_status(facts.signal);
      named.push_back({"status " + status, status_write(id, status, std::nullopt)});
      named.push_back({"event session." + status,
                       event_write(id, "session." + status, status, {{"signal", facts.signal}})});
      break;
    }
    case EndCause::Deleted: {
      // Should the removal be refused for good, the row still says how its program ended.
      if (facts.was_live)
        named.push_back({"status " + kill_status(facts.signal), status_write(id, kill_status(facts.signal), std::nullopt)});
      named.push_back({"deletion", [id, progress](db::RuntimeDb& db) { progress->removed = db.delete_session(id); }});
      named.push_back({"event session.deleted",
                       event_write(id, "session.deleted", "session deleted",
                                   {{"hard", facts.signal == SIGKILL}, {"signal", facts.signal}})});
      break;
    }
    case EndCause::DaemonStopped:
      named.push_back({"status stopped", status_write(id, "stopped", std::nullopt)});
      named.push_back({"event session.stopped", event_write(id, "session.stopped",
                                                            "session stopped during daemon shutdown",
                                                            {{"signal", 15}})});
      break;
  }
  std::vector<StoreWrite> writes;
  for (size_t i = 0; i < named.size(); ++i)
    writes.push_back(tracked(id, std::move(named[i].what), i + 1 == named.size(), progress, std::move(named[i].write)));
  return writes;
}

EndRecord outcome_of(Progress& progress, EndCause cause) {
  EndRecord record;
  switch (progress.state.load()) {
    case Progress::Stored:
      record.removed = progress.removed;
      break;
    case Progress::Lost: {
      record.taken = EndRecord::Taken::Lost;
      std::lock_guard lock(progress.mutex);
      record.failure = progress.failure;
      break;
    }
    default:
      // Held: a deletion is done once the store takes it.
      record.taken = EndRecord::Taken::Held;
      record.removed = cause == EndCause::Deleted;
      break;
  }
  return record;
}

std::shared_ptr<Progress> hand_over(RuntimeState& state, const std::string& id, const EndFacts& facts) {
  auto progress = std::make_shared<Progress>();
  state.recorder().keep(id, end_writes(id, facts, progress));
  return progress;
}

asio::awaitable<void> stop_quietly(SessionStops& stops, RuntimeState& state, std::string id, EndCause cause,
                                   int32_t signal) {
  co_await stops.stop(state, std::move(id), cause, signal);
}

std::vector<std::string> live_ids(RuntimeState& state) {
  LiveSessions& live = *state.live_sessions();
  std::lock_guard lock(live.mutex);
  std::vector<std::string> ids;
  for (const auto& entry : live.sessions) ids.push_back(entry.first);
  return ids;
}

}  // namespace

// Ends process groups and lets ended sessions go on a thread of its own: the signals, the
// checks between them (waitpid, killpg, /proc) and a session's release (its terminal closed)
// are system calls that, for hundreds of sessions stopped together, would hold the event loop
// up. The loop hands a stop over and looks at its flag on a backing-off timer.
class SessionStops::GroupEnder {
 public:
  struct Job {
    Job(core::pty::GroupStop s, int32_t sig) : stop(std::move(s)), signal(sig) {}
    core::pty::GroupStop stop;
    int32_t signal;
    Clock::time_point due = Clock::now();
    std::atomic<bool> done{false};
    std::atomic<bool> abandoned{false};
  };

  GroupEnder() : thread_([this] { run(); }) {}
  ~GroupEnder() {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  std::shared_ptr<Job> end(core::pty::GroupStop stop, int32_t signal) {
    auto job = std::make_shared<Job>(std::move(stop), signal);
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(job);
    }
    wake_.notify_one();
    return job;
  }

  void release(SessionPtr session) {
    {
      std::lock_guard lock(mutex_);
      releases_.push_back(std::move(session));
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::vector<std::shared_ptr<Job>> jobs;
    for (;;) {
      std::deque<SessionPtr> releases;
      {
        std::unique_lock lock(mutex_);
        const auto ready = [&] { return quitting_ || !incoming_.empty() || !releases_.empty(); };
        if (jobs.empty()) {
          wake_.wait(lock, ready);
        } else {
          const auto next = std::min_element(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) {
                              return a->due < b->due;
                            })->get()->due;
          wake_.wait_until(lock, next, ready);
        }
        if (quitting_) return;
        for (auto& job : incoming_) jobs.push_back(std::move(job));
        incoming_.clear();
        releases.swap(releases_);
      }
      releases.clear();
      step_due(jobs);
    }
  }

  static void step_due(std::vector<std::shared_ptr<Job>>& jobs) {
    const auto now = Clock::now();
    for (auto it = jobs.begin(); it != jobs.end();) {
      Job& job = **it;
      if (job.due > now) {
        ++it;
        continue;
      }
      if (const auto pause = job.stop.step(job.signal)) {
        job.due = Clock::now() + *pause;
        ++it;
        continue;
      }
      job.abandoned = job.stop.abandoned();
      job.done = true;
      it = jobs.erase(it);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool quitting_ = false;
  std::vector<std::shared_ptr<Job>> incoming_;
  std::deque<SessionPtr> releases_;
  std::thread thread_;
};

namespace {

// Ends the program's group as pty::GroupStop's steps say, on the ender's thread.
asio::awaitable<void> end_group(SessionStops::GroupEnder& ender, const std::string& id,
                                core::session::Session& session, int32_t signal) {
  const auto job = ender.end(session.group_stop(), signal);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto look = kFirstLook; !job->done.load(); look = std::min(look * 2, kLongestLook)) {
    timer.expires_after(look);
    co_await timer.async_wait(kTuple);
  }
  if (job->abandoned) logging::session_failed(id, "a process of the session's group did not end after SIGKILL");
}

}  // namespace

SessionStops::SessionStops() : ender_(std::make_unique<GroupEnder>()) {}
SessionStops::~SessionStops() = default;

asio::awaitable<EndRecord> record_end(RuntimeState& state, const std::string& id, const EndFacts& facts) {
  const std::shared_ptr<Progress> progress = hand_over(state, id, facts);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto held_at = Clock::now() + kHeldAfter;
  for (auto look = kFirstLook; progress->state.load() == Progress::Pending && Clock::now() < held_at;
       look = std::min(look * 2, kLongestLook)) {
    timer.expires_after(look);
    co_await timer.async_wait(kTuple);
  }
  co_return outcome_of(*progress, facts.cause);
}

void record_ends_in_place(RuntimeState& state, const std::vector<std::string>& ids, const EndFacts& facts) {
  std::vector<std::shared_ptr<Progress>> handed;
  for (const std::string& id : ids) handed.push_back(hand_over(state, id, facts));
  const auto pending = [&] {
    return std::any_of(handed.begin(), handed.end(), [](const auto& p) { return p->state.load() == Progress::Pending; });
  };
  const auto held_at = Clock::now() + kHeldAfter;
  for (auto look = kFirstLook; pending() && Clock::now() < held_at; look = std::min(look * 2, kLongestLook))
    std::this_thread::sleep_for(look);
}

struct SessionStops::Stop {
  explicit Stop(const asio::any_io_executor& executor) : done(executor) {}
  LoopLatch done;
  Outcome outcome;
};

asio::awaitable<SessionStops::Outcome> SessionStops::stop(RuntimeState& state, std::string id, EndCause cause,
                                                          int32_t signal) {
  if (const auto under_way = stops_.find(id); under_way != stops_.end()) {
    const std::shared_ptr<Stop> first = under_way->second;
    co_await first->done.wait();
    Outcome joined = first->outcome;
    joined.began = false;
    co_return joined;
  }
  SessionPtr session = find_live_session(state, id);
  if (!session) co_return Outcome{};
  const auto stop = std::make_shared<Stop>(co_await asio::this_coro::executor);
  stops_.emplace(id, stop);
  EndRecord record;
  try {
    state.inputs().end_session(id);
    co_await end_group(*ender_, id, *session, signal);
    state.remove_advisor_links(id);

    EndFacts facts;
    facts.cause = cause;
    facts.signal = signal;
    facts.was_live = true;
    if (cause == EndCause::Exited) {
      facts.exit_code = session->exit_code();
      facts.failure = session->failure();
      // A session whose reader failed was ended by the daemon, not by its program.
      if (facts.failure) logging::session_failed(id, *facts.failure);
    }
    record = co_await record_end(state, id, facts);
  } catch (const std::exception& e) {
    // Whatever failed, the stop ends: those waiting for it must not wait for ever.
    record.taken = EndRecord::Taken::Lost;
    record.failure = e.what();
    logging::record_lost(id, "end", e.what());
  }
  stop->outcome = Outcome{true, true, record};
  {
    LiveSessions& live = *state.live_sessions();
    std::lock_guard lock(live.mutex);
    live.sessions.erase(id);
  }
  ender_->release(std::move(session));
  stops_.erase(id);
  stop->done.open();
  co_return stop->outcome;
}

asio::awaitable<void> SessionStops::stop_all(RuntimeState& state, EndCause cause, int32_t signal) {
  // Sessions that start while others stop are stopped in the next round.
  for (std::vector<std::string> ids = live_ids(state); !ids.empty(); ids = live_ids(state))
    co_await all_together(ids.size(), [&](size_t i) { return stop_quietly(*this, state, ids[i], cause, signal); });
}

}  // namespace vimo::runtime::daemon
