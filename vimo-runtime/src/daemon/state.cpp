#include "state.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "log_checkpoints.hpp"
#include "logging.hpp"
#include "recorder.hpp"
#include "session_input.hpp"
#include "session_stop.hpp"
#include "survivors.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "wait_in_place.hpp"
#include "workers.hpp"

namespace vimo::runtime::daemon {

namespace {

using SessionPtr = std::shared_ptr<core::session::Session>;

json::Value exit_code_json(std::optional<int32_t> code) {
  return code ? json::Value(*code) : json::Value(nullptr);
}

// The row and the event of a session stopped by the daemon's shutdown.
std::vector<StoreWrite> stopped_records(const std::string& id) {
  return {[id](db::RuntimeDb& db) { db.update_session_status(id, "stopped", std::nullopt); },
          [id](db::RuntimeDb& db) {
            db.append_event("session.stopped", id, "session stopped during daemon shutdown",
                            json::Value{{"signal", 15}});
          }};
}

}  // namespace

RuntimeState::RuntimeState(profile::ProfilePaths paths, std::string runtime_id, db::RuntimeDb writer,
                           db::RuntimeDb reader, std::shared_ptr<LogLength> log_length)
    : paths_(std::move(paths)),
      runtime_id_(std::move(runtime_id)),
      live_sessions_(std::make_shared<LiveSessions>()),
      advisor_links_(std::make_shared<AdvisorLinks>()),
      recorder_(std::make_shared<Recorder>(std::move(writer), live_sessions_, advisor_links_, log_length)),
      inputs_(std::make_shared<SessionInputs>()),
      workers_(std::make_shared<Workers>(paths_.db)),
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
  return std::shared_ptr<RuntimeState>(new RuntimeState(std::move(paths), std::move(runtime_id), std::move(writer),
                                                        std::move(reader), std::move(log_length)));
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

void RuntimeState::reconcile_live_statuses() {
  struct Ended {
    std::string id;
    std::optional<int32_t> code;
    std::optional<std::string> failure;
  };
  std::vector<Ended> ended;
  {
    std::lock_guard lock(live_sessions_->mutex);
    for (const auto& [id, session] : live_sessions_->sessions)
      if (!session->is_alive()) ended.push_back(Ended{id, session->exit_code(), session->failure()});
  }
  for (const auto& [id, code, failure] : ended) {
    {
      std::lock_guard lock(live_sessions_->mutex);
      live_sessions_->sessions.erase(id);
    }
    remove_advisor_links(id);
    // A session whose reader failed was ended by the daemon, not by its program.
    if (failure) logging::session_failed(id, *failure);
    const std::string status = failure ? "failed" : code == 0 ? "done" : "exited";
    recorder_->keep(id, {[id = id, status, code = code](db::RuntimeDb& db) { db.update_session_status(id, status, code); },
                         [id = id, status, code = code](db::RuntimeDb& db) {
                           db.append_event("session.exited", id, status, json::Value{{"exit_code", exit_code_json(code)}});
                         }});
  }
}

asio::awaitable<void> RuntimeState::async_shutdown_live_sessions() {
  std::vector<std::pair<std::string, SessionPtr>> taken;
  {
    std::lock_guard lock(live_sessions_->mutex);
    for (auto& entry : live_sessions_->sessions) taken.emplace_back(entry.first, std::move(entry.second));
    live_sessions_->sessions.clear();
  }
  if (taken.empty()) co_return;
  {
    std::lock_guard lock(advisor_links_->mutex);
    advisor_links_->links.clear();
  }
  std::vector<SessionPtr> programs;
  programs.reserve(taken.size());
  for (const auto& entry : taken) programs.push_back(entry.second);
  co_await end_programs(std::move(programs), 15, LastResort::Group);
  // One session at a time, each in a turn of the loop of its own: letting hundreds of sessions
  // go at once would hold every other client up for a good part of a second.
  const auto executor = co_await asio::this_coro::executor;
  for (auto& [id, session] : taken) {
    session.reset();
    recorder_->keep(id, stopped_records(id));
    co_await asio::post(executor, asio::use_awaitable);
  }
  // Stored, or held for the store, before the stop is done.
  co_await recorder_->settled();
}

void RuntimeState::shutdown_live_sessions() { wait_in_place(async_shutdown_live_sessions()); }

void RuntimeState::stop_sessions_left_live() {
  try {
    const std::vector<SessionLeftLive> left = with_db([](db::RuntimeDb& db) { return sessions_left_live(db); });
    // Before the rows say "stopped", nothing of theirs may still run.
    end_survivors(left);
    for (const SessionLeftLive& row : left) recorder_->keep(row.id, stopped_records(row.id));
  } catch (const std::exception&) {
    // The rows stay as they were; listings then show them as the earlier daemon left them.
  }
}

void RuntimeState::remove_advisor_links(const std::string& session_id) {
  std::lock_guard lock(advisor_links_->mutex);
  auto& links = advisor_links_->links;
  links.erase(session_id);
  std::erase_if(links, [&](const auto& entry) { return entry.second.advisor_id == session_id; });
}

}  // namespace vimo::runtime::daemon
