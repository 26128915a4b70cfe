#include "session_stop.hpp"

#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "group_steps.hpp"
#include "held_view.hpp"
#include "live_session.hpp"
#include "logging.hpp"
#include "other_thread.hpp"
#include "session_input.hpp"
#include "state.hpp"
#include "survivors.hpp"
#include "together.hpp"
#include "vimo/json.hpp"
#include "wait_in_place.hpp"

namespace vimo::runtime::daemon {

namespace {

using Clock = std::chrono::steady_clock;
using SessionPtr = std::shared_ptr<core::session::Session>;

// How long a caller off the loop waits in place for the store's word on ends no reply
// promised: what the store has not taken by then stays held, or its row stays live for the
// next start to end.
constexpr auto kInPlaceWait = std::chrono::seconds(1);

json::Value code_json(std::optional<int32_t> code) { return code ? json::Value(*code) : json::Value(nullptr); }

json::Value pids_json(const std::vector<pid_t>& pids) {
  json::Value list = json::Value::array();
  for (const pid_t pid : pids) list.push_back(pid);
  return list;
}

std::string kill_status(int32_t signal) { return signal == SIGKILL ? "killed" : "stopped"; }

// A row never says its programs ended while one may still run.
std::string final_status(const EndFacts& facts, std::string ended) {
  if (!facts.outlived.empty()) return "abandoned";
  if (!facts.left_alone.empty()) return "left alone";
  return ended;
}

StoreWrite status_write(const std::string& id, std::string status, std::optional<int32_t> code,
                        timefmt::TimePoint at) {
  return held_status(id, std::move(status), code, at);
}

StoreWrite event_write(const std::string& id, std::string kind, std::string message, json::Value payload,
                       timefmt::TimePoint at) {
  return held_event(id, std::move(kind), std::move(message), std::move(payload), at);
}

// The end's records, in order; a delete's removal says through `removed` whether it took the row.
std::vector<StoreWrite> end_writes(const std::string& id, const EndFacts& facts,
                                   const std::shared_ptr<std::atomic<bool>>& removed) {
  const timefmt::TimePoint at = facts.at;
  std::vector<StoreWrite> writes;
  switch (facts.cause) {
    case EndCause::Exited: {
      const std::string status = facts.failure ? "failed" : facts.exit_code == 0 ? "done" : "exited";
      writes.push_back(status_write(id, final_status(facts, status), facts.exit_code, at));
      writes.push_back(event_write(id, "session.exited", status, {{"exit_code", code_json(facts.exit_code)}}, at));
      break;
    }
    case EndCause::Killed: {
      const std::string status = kill_status(facts.signal);
      writes.push_back(status_write(id, final_status(facts, status), std::nullopt, at));
      writes.push_back(event_write(id, "session." + status, status, {{"signal", facts.signal}}, at));
      break;
    }
    case EndCause::Deleted: {
      // A row whose processes outlived the stop stays, as a kill leaves it: deleted, nothing
      // would be left to tell of programs that still run.
      if (!facts.outlived.empty()) {
        const std::string status = kill_status(facts.signal);
        writes.push_back(status_write(id, final_status(facts, status), std::nullopt, at));
        writes.push_back(event_write(id, "session." + status, status, {{"signal", facts.signal}}, at));
        break;
      }
      // Should the removal be refused for good, the row still says how its program ended.
      if (facts.was_live)
        writes.push_back(status_write(id, final_status(facts, kill_status(facts.signal)), std::nullopt, at));
      writes.push_back(held_deletion(id, removed));
      writes.push_back(event_write(id, "session.deleted", "session deleted",
                                   {{"hard", facts.signal == SIGKILL}, {"signal", facts.signal}}, at));
      break;
    }
    case EndCause::DaemonStopped:
    case EndCause::DaemonEnded:
      writes.push_back(status_write(id, final_status(facts, "stopped"), std::nullopt, at));
      if (!facts.left_alone.empty()) {
        writes.push_back(event_write(id, "session.left_alone",
                                     "session's processes left alone, they cannot be told from another's",
                                     {{"pids", pids_json(facts.left_alone)}}, at));
        break;
      }
      if (!facts.ran) {
        writes.push_back(event_write(id, "session.stopped",
                                     "session never ran: the daemon ended before its program started",
                                     {{"ran", false}}, at));
        break;
      }
      writes.push_back(event_write(id, "session.stopped",
                                   facts.cause == EndCause::DaemonEnded
                                       ? "session stopped at start-up: the daemon that ran it ended unexpectedly"
                                       : "session stopped during daemon shutdown",
                                   {{"signal", 15}}, at));
      break;
  }
  if (!facts.spared.empty())
    writes.push_back(event_write(id, "session.spared", "daemons inside the session were left running",
                                 {{"pids", pids_json(facts.spared)}}, at));
  return writes;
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
// up. The loop hands a stop over with a completion, which says whether a process was left.
class SessionStops::GroupEnder {
 public:
  using Done = GroupSteps::Done;

  GroupEnder() : thread_([this] { run(); }) {}
  ~GroupEnder() {
    {
      std::lock_guard lock(mutex_);
      quitting_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void end(SessionTarget target, int32_t signal, Done done) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(Incoming{std::move(target), signal, std::move(done)});
    }
    wake_.notify_one();
  }

  void release(SessionPtr session) {
    {
      std::lock_guard lock(mutex_);
      releases_.push_back(std::move(session));
    }
    wake_.notify_one();
  }

 private:
  struct Incoming {
    SessionTarget target;
    int32_t signal;
    Done done;
  };

  void run() {
    GroupSteps steps;
    std::optional<Clock::time_point> next;
    for (;;) {
      std::vector<Incoming> incoming;
      std::deque<SessionPtr> releases;
      {
        std::unique_lock lock(mutex_);
        const auto ready = [&] { return quitting_ || !incoming_.empty() || !releases_.empty(); };
        if (next) wake_.wait_until(lock, *next, ready);
        else wake_.wait(lock, ready);
        if (quitting_) return;
        incoming.swap(incoming_);
        releases.swap(releases_);
      }
      releases.clear();
      for (Incoming& job : incoming) steps.add(std::move(job.target), job.signal, std::move(job.done));
      next = steps.step_due();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool quitting_ = false;
  std::vector<Incoming> incoming_;
  std::deque<SessionPtr> releases_;
  std::thread thread_;
};

namespace {

// Completes with the pids that outlived the stop, once the ender has ended the session's
// processes. Not a coroutine, and awaited from a variable: g++ 12 destroys a temporary of a
// co_await's own expression (here the target and the lambda holding it) twice.
auto session_ended(SessionStops::GroupEnder& ender, SessionTarget target, int32_t signal) {
  return await_other_thread<std::vector<pid_t>>(
      [&ender, target = std::move(target), signal](std::function<void(std::vector<pid_t>)> done) mutable {
        ender.end(std::move(target), signal, std::move(done));
      });
}

// The processes of the program's terminal session, the leader's pid kept by the unreaped
// leader until it has ended.
SessionTarget target_of(const SessionPtr& session) {
  const auto& start = session->start();
  return SessionTarget{session->process_group().value_or(0), start ? start->ticks : 0,
                       [session] { return session->program_ended(); }};
}

// Ends every process of the program's terminal session as GroupSteps says, on the ender's
// thread; the pids that outlived it.
asio::awaitable<std::vector<pid_t>> end_group(SessionStops::GroupEnder& ender, const std::string& id,
                                              const SessionPtr& session, int32_t signal) {
  auto ended = session_ended(ender, target_of(session), signal);
  std::vector<pid_t> outlived = co_await std::move(ended);
  if (!outlived.empty()) logging::processes_outlived(id, outlived);
  co_return outlived;
}

}  // namespace

// Where a session's end of output is announced, from its reader's thread: the time it was
// seen, and the loop its stop begins on while exits are watched.
struct SessionStops::ExitGate {
  std::mutex mutex;
  std::optional<asio::any_io_executor> loop;
  std::weak_ptr<RuntimeState> state;
  std::map<std::string, timefmt::TimePoint> seen;  // by session id, until its stop takes it

  std::optional<timefmt::TimePoint> take_seen(const std::string& id) {
    std::lock_guard lock(mutex);
    const auto it = seen.find(id);
    if (it == seen.end()) return std::nullopt;
    const timefmt::TimePoint at = it->second;
    seen.erase(it);
    return at;
  }
};

SessionStops::SessionStops() : ender_(std::make_unique<GroupEnder>()), exit_gate_(std::make_shared<ExitGate>()) {}
SessionStops::~SessionStops() = default;

std::shared_ptr<SessionStops> make_session_stops() { return std::make_shared<SessionStops>(); }

asio::awaitable<EndRecord> record_end(RuntimeState& state, const std::string& id, const EndFacts& facts) {
  const auto removed = std::make_shared<std::atomic<bool>>(false);
  std::vector<StoreWrite> writes = end_writes(id, facts, removed);
  // The writer answers once the records are stored or on disk in the spool, however long a
  // lock on the store keeps it: a reply sent before could promise an end a crash then loses.
  auto recorded = state.recorder().record(id, std::move(writes));
  EndRecord record;
  static_cast<Recorded&>(record) = co_await std::move(recorded);
  // Held, a deletion is done once the store takes it.
  const bool deletes = facts.cause == EndCause::Deleted && facts.outlived.empty();
  record.removed = record.taken == EndRecord::Taken::Stored ? removed->load()
                   : record.taken == EndRecord::Taken::Held && deletes;
  co_return record;
}

void record_ends_in_place(RuntimeState& state, const std::vector<std::string>& ids, const EndFacts& facts) {
  struct Left {
    std::mutex mutex;
    std::condition_variable answered;
    size_t ends = 0;
  };
  const auto left = std::make_shared<Left>();
  left->ends = ids.size();
  for (const std::string& id : ids)
    state.recorder().record(id, end_writes(id, facts, std::make_shared<std::atomic<bool>>(false)),
                            [left](const Recorded&) {
                              std::lock_guard lock(left->mutex);
                              if (--left->ends == 0) left->answered.notify_all();
                            });
  std::unique_lock lock(left->mutex);
  left->answered.wait_for(lock, kInPlaceWait, [&] { return left->ends == 0; });
}

struct SessionStops::Stop {
  Stop(const asio::any_io_executor& executor, EndCause c) : done(executor), cause(c) {}
  LoopLatch done;
  EndCause cause;
  Outcome outcome;
};

bool SessionStops::ending_by_exit(const std::string& id) const {
  const auto it = stops_.find(id);
  return it != stops_.end() && it->second->cause == EndCause::Exited;
}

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
  const timefmt::TimePoint began = timefmt::now();
  // An exit is recorded with the time its reader saw the output end, not when this loop got to it.
  const std::optional<timefmt::TimePoint> exit_seen = exit_gate_->take_seen(id);
  const auto stop = std::make_shared<Stop>(co_await asio::this_coro::executor, cause);
  stops_.emplace(id, stop);
  EndRecord record;
  std::vector<pid_t> outlived;
  try {
    state.inputs().end_session(id);
    outlived = co_await end_group(*ender_, id, session, signal);
    state.remove_advisor_links(id);

    EndFacts facts;
    facts.outlived = outlived;
    facts.cause = cause;
    facts.signal = signal;
    facts.was_live = true;
    facts.at = began;
    if (cause == EndCause::Exited) {
      facts.at = exit_seen.value_or(began);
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
  stop->outcome = Outcome{true, true, cause, record, std::move(outlived)};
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

asio::awaitable<void> stop_session(RuntimeState& state, std::string id, EndCause cause, int32_t signal) {
  co_await state.stops().stop(state, std::move(id), cause, signal);
}

asio::awaitable<void> SessionStops::stop_all_for_shutdown(RuntimeState& state) {
  std::vector<std::string> ids = live_ids(state);
  if (ids.empty()) co_return;
  for (; !ids.empty(); ids = live_ids(state))
    co_await all_together(ids.size(),
                          [&](size_t i) { return stop_session(state, ids[i], EndCause::DaemonStopped, 15); });
  AdvisorLinks& links = *state.advisor_links();
  std::lock_guard lock(links.mutex);
  links.links.clear();
}

asio::awaitable<void> SessionStops::reconcile(RuntimeState& state) {
  std::vector<std::string> ended;
  {
    LiveSessions& live = *state.live_sessions();
    std::lock_guard lock(live.mutex);
    for (const auto& [id, session] : live.sessions)
      if (!session->is_alive() && (!stopping(id) || ending_by_exit(id))) ended.push_back(id);
  }
  if (ended.empty()) co_return;
  co_await all_together(ended.size(), [&](size_t i) { return stop_session(state, ended[i], EndCause::Exited, 15); });
}

void SessionStops::watch_exits(const std::shared_ptr<RuntimeState>& state, const asio::any_io_executor& loop) {
  std::lock_guard lock(exit_gate_->mutex);
  exit_gate_->loop = loop;
  exit_gate_->state = state;
}

void SessionStops::stop_watching_exits() {
  std::lock_guard lock(exit_gate_->mutex);
  exit_gate_->loop.reset();
}

std::function<void()> SessionStops::exit_notice(std::string session_id) const {
  return [gate = exit_gate_, id = std::move(session_id)] {
    const timefmt::TimePoint seen = timefmt::now();
    std::lock_guard lock(gate->mutex);
    if (!gate->loop) return;
    gate->seen[id] = seen;
    asio::post(*gate->loop, [gate, loop = *gate->loop, id] {
      std::shared_ptr<RuntimeState> state;
      {
        std::lock_guard lock(gate->mutex);
        state = gate->state.lock();
      }
      if (!state) return;
      if (state->stops().stopping(id) || !find_live_session(*state, id)) {
        gate->take_seen(id);  // another cause ends it: its end carries its own time
        return;
      }
      asio::co_spawn(loop, stop_session(*state, id, EndCause::Exited, 15), asio::detached);
    });
  };
}

asio::awaitable<bool> add_live_session(RuntimeState& state, const std::string& id, SessionPtr session) {
  {
    LiveSessions& live = *state.live_sessions();
    std::lock_guard lock(live.mutex);
    live.sessions[id] = session;
  }
  // Its end is recorded when it happens, not at the next request.
  session->on_output_end(state.stops().exit_notice(id));
  session->on_answer_dropped([id] { logging::answers_dropped(id); });
  if (!state.shutting_down()) co_return true;
  co_await state.stops().stop(state, id, EndCause::DaemonStopped, 15);
  co_return false;
}

StartingSession::StartingSession(SessionStops& stops, std::string id, SessionPtr session)
    : stops_(stops), id_(std::move(id)) {
  stops_.starting_.emplace(id_, std::move(session));
}

StartingSession::~StartingSession() { stops_.starting_.erase(id_); }

void SessionStops::end_starting_in_place(RuntimeState& state) {
  if (starting_.empty()) return;
  GroupSteps steps;
  std::map<std::string, std::vector<pid_t>> outlived;
  for (const auto& [id, session] : starting_)
    steps.add(target_of(session), SIGTERM, [&outlived, id = id](const std::vector<pid_t>& pids) {
      outlived[id] = pids;
    });
  steps.run_all();
  for (auto& [id, pids] : outlived) {
    if (!pids.empty()) logging::processes_outlived(id, pids);
    EndFacts stopped;
    stopped.cause = EndCause::DaemonStopped;
    stopped.outlived = pids;
    record_ends_in_place(state, {id}, stopped);
  }
}

asio::awaitable<void> shut_down(RuntimeState& state) {
  if (!state.has_shutdown_sequence()) {
    co_await state.stops().stop_all_for_shutdown(state);
    co_return;
  }
  state.begin_shutdown();
  co_await state.sessions_stopped();
}

void stop_live_sessions_in_place(RuntimeState& state) { wait_in_place(state.stops().stop_all_for_shutdown(state)); }

namespace {

// A spawn stores its row before its program may run and marks it (a status write that moves
// `updated_at`) once the program has started: a row never touched since it was stored is one
// whose program was still held when its daemon ended, unless a process of it is found.
bool program_was_let_run(const db::LiveSessionRow& row) { return row.updated_at != row.created_at; }

}  // namespace

void stop_sessions_left_live(RuntimeState& state) {
  std::vector<db::LiveSessionRow> rows;
  try {
    rows = rows_left_live(state);
  } catch (const std::exception&) {
    return;  // the rows stay as they were; listings then show them as the earlier daemon left them
  }
  if (rows.empty()) return;
  std::vector<std::string> ids;
  std::vector<bool> ran;
  std::vector<LeftSession> left;
  for (const db::LiveSessionRow& row : rows) {
    if (!row.pid) continue;
    ids.push_back(row.id);
    ran.push_back(program_was_let_run(row));
    LeftSession s{pid_t(*row.pid), std::nullopt, row.created_at};
    if (row.pid_boot_id && row.pid_start_ticks && *row.pid_start_ticks >= 0)
      s.start = core::pty::ProcessStart{*row.pid_boot_id, uint64_t(*row.pid_start_ticks)};
    left.push_back(std::move(s));
  }
  // Before the rows say "stopped", nothing of theirs may still run.
  const std::vector<LeftOutcome> outcomes = end_survivors(left);
  std::vector<std::string> ended, never_ran;
  for (const db::LiveSessionRow& row : rows)
    if (!row.pid) ended.push_back(row.id);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EndFacts facts;
    facts.cause = EndCause::DaemonEnded;
    facts.spared = outcomes[i].spared;
    if (!facts.spared.empty()) logging::daemons_spared(ids[i], facts.spared);
    switch (outcomes[i].kind) {
      case LeftOutcome::Kind::Ended:
        if (!facts.spared.empty()) break;
        (outcomes[i].found || ran[i] ? ended : never_ran).push_back(ids[i]);
        continue;
      case LeftOutcome::Kind::Outlived:
        logging::processes_outlived(ids[i], outcomes[i].pids);
        facts.outlived = outcomes[i].pids;
        break;
      case LeftOutcome::Kind::LeftAlone:
        logging::processes_left_alone(ids[i], outcomes[i].pids);
        facts.left_alone = outcomes[i].pids;
        break;
    }
    record_ends_in_place(state, {ids[i]}, facts);
  }
  EndFacts stopped;
  stopped.cause = EndCause::DaemonEnded;
  record_ends_in_place(state, ended, stopped);
  stopped.ran = false;
  record_ends_in_place(state, never_ran, stopped);
}

}  // namespace vimo::runtime::daemon
