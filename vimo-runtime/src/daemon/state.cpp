#include "state.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "live_session.hpp"
#include "log_checkpoints.hpp"
#include "logging.hpp"
#include "recorder.hpp"
#include "session_input.hpp"
#include "session_stop.hpp"
#include "survivors.hpp"
#include "together.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "wait_in_place.hpp"
#include "workers.hpp"

namespace vimo::runtime::daemon {

struct RuntimeState::ExitGate {
  std::mutex mutex;
  std::optional<asio::any_io_executor> loop;
  std::weak_ptr<RuntimeState> state;
};

RuntimeState::RuntimeState(profile::ProfilePaths paths, std::string runtime_id, db::RuntimeDb writer,
                           db::RuntimeDb reader, std::shared_ptr<LogLength> log_length)
    : paths_(std::move(paths)),
      runtime_id_(std::move(runtime_id)),
      live_sessions_(std::make_shared<LiveSessions>()),
      advisor_links_(std::make_shared<AdvisorLinks>()),
      recorder_(std::make_shared<Recorder>(std::move(writer), live_sessions_, advisor_links_, log_length)),
      inputs_(std::make_shared<SessionInputs>()),
      workers_(std::make_shared<Workers>(paths_.db)),
      stops_(std::make_shared<SessionStops>()),
      exit_gate_(std::make_shared<ExitGate>()),
      reader_(std::move(reader)),
      checkpoints_(std::make_unique<LogCheckpoints>(paths_.db, std::move(log_length), *recorder_,
                                                    workers_->long_reads())) {}

RuntimeState::~RuntimeState() = default;

db::RuntimeDb* RuntimeState::worker_store() const { return workers_->own_store(); }

ReadGate& RuntimeState::long_reads() const { return workers_->long_reads(); }

std::shared_ptr<RuntimeState> RuntimeState::open(profile::ProfilePaths paths) {
  db::RuntimeDb writer = db::RuntimeDb::open(paths.db);
  std::string runtime_id = writer.runtime_id();
  // The writer never checkpoints: a checkpoint, with its flushes to disk, would hold up the
  // requests' writes behind it. It reports the log's length to the checkpointer instead.
  auto log_length = std::make_shared<LogLength>();
  writer.leave_checkpoints_to([log_length](int pages) { log_length->report(pages); });
  db::RuntimeDb reader = db::RuntimeDb::open_for_reading(paths.db);
  // In the log's mode a reader waits for nobody; should another program lock the file all the
  // same, the request fails rather than holding every other client up.
  reader.never_wait_for_locks();
  std::shared_ptr<RuntimeState> state(new RuntimeState(std::move(paths), std::move(runtime_id), std::move(writer),
                                                      std::move(reader), std::move(log_length)));
  state->self_ = state;
  return state;
}

asio::awaitable<void> RuntimeState::run_write(std::function<void(db::RuntimeDb&)> write) {
  co_await recorder_->run(std::move(write));
}

asio::awaitable<void> RuntimeState::writes_settled() { co_await recorder_->settled(); }

asio::awaitable<void> RuntimeState::append_event(std::string kind, std::optional<std::string> subject_id,
                                                 std::string message, std::optional<json::Value> payload) {
  try {
    co_await write([&](db::RuntimeDb& db) { db.append_event(kind, subject_id, message, payload); });
  } catch (const std::exception&) {
    // Events appended this way are best effort by design: callers never fail on them.
  }
}

asio::awaitable<void> RuntimeState::reconcile_live_statuses() {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(live_sessions_->mutex);
    for (const auto& [id, session] : live_sessions_->sessions)
      if (!session->is_alive() && (!stops_->stopping(id) || stops_->ending_by_exit(id))) ended.push_back(id);
  }
  if (ended.empty()) co_return;
  co_await all_together(ended.size(), [&](size_t i) { return stop_session(*this, ended[i], EndCause::Exited, 15); });
}

void RuntimeState::watch_exits(const asio::any_io_executor& loop) {
  std::lock_guard lock(exit_gate_->mutex);
  exit_gate_->loop = loop;
  exit_gate_->state = self_;
}

void RuntimeState::stop_watching_exits() {
  std::lock_guard lock(exit_gate_->mutex);
  exit_gate_->loop.reset();
}

std::function<void()> RuntimeState::exit_notice(std::string session_id) const {
  return [gate = exit_gate_, id = std::move(session_id)] {
    std::lock_guard lock(gate->mutex);
    if (!gate->loop) return;
    asio::post(*gate->loop, [loop = *gate->loop, weak = gate->state, id] {
      const std::shared_ptr<RuntimeState> state = weak.lock();
      if (!state || state->stops().stopping(id) || !find_live_session(*state, id)) return;
      asio::co_spawn(loop, stop_session(*state, id, EndCause::Exited, 15), asio::detached);
    });
  };
}

asio::awaitable<void> RuntimeState::async_shutdown_live_sessions() {
  {
    std::lock_guard lock(live_sessions_->mutex);
    if (live_sessions_->sessions.empty()) co_return;
  }
  co_await stops_->stop_all(*this, EndCause::DaemonStopped, 15);
  std::lock_guard lock(advisor_links_->mutex);
  advisor_links_->links.clear();
}

void RuntimeState::shutdown_live_sessions() { wait_in_place(async_shutdown_live_sessions()); }

void RuntimeState::stop_sessions_left_live() {
  std::vector<SessionLeftLive> left;
  try {
    left = with_db([](db::RuntimeDb& db) { return sessions_left_live(db); });
  } catch (const std::exception&) {
    return;  // the rows stay as they were; listings then show them as the earlier daemon left them
  }
  if (left.empty()) return;
  // Before the rows say "stopped", nothing of theirs may still run.
  end_survivors(left);
  std::vector<std::string> ids;
  for (const SessionLeftLive& row : left) ids.push_back(row.id);
  EndFacts stopped;
  stopped.cause = EndCause::DaemonStopped;
  record_ends_in_place(*this, ids, stopped);
}

void RuntimeState::set_shutdown_sequence(const asio::any_io_executor& loop, std::function<void()> begin) {
  begin_shutdown_ = std::move(begin);
  sessions_stopped_ = std::make_shared<LoopLatch>(loop);
}

void RuntimeState::begin_shutdown() {
  if (shutting_down_ || !begin_shutdown_) return;
  shutting_down_ = true;
  begin_shutdown_();
}

asio::awaitable<void> RuntimeState::shut_down() {
  if (!begin_shutdown_) {
    co_await async_shutdown_live_sessions();
    co_return;
  }
  const std::shared_ptr<LoopLatch> stopped = sessions_stopped_;
  begin_shutdown();
  co_await stopped->wait();
}

void RuntimeState::shutdown_sessions_stopped() {
  if (sessions_stopped_) sessions_stopped_->open();
}

void RuntimeState::remove_advisor_links(const std::string& session_id) {
  std::lock_guard lock(advisor_links_->mutex);
  auto& links = advisor_links_->links;
  links.erase(session_id);
  std::erase_if(links, [&](const auto& entry) { return entry.second.advisor_id == session_id; });
}

}  // namespace vimo::runtime::daemon
