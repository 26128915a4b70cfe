#include "state.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <utility>
#include <vector>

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
void record_stopped(db::RuntimeDb& db, const std::string& id) {
  try {
    db.update_session_status(id, "stopped", std::nullopt);
  } catch (const std::exception&) {
  }
  try {
    db.append_event("session.stopped", id, "session stopped during daemon shutdown", json::Value{{"signal", 15}});
  } catch (const std::exception&) {
  }
}

}  // namespace

RuntimeState::RuntimeState(profile::ProfilePaths paths, std::string runtime_id, db::RuntimeDb db)
    : paths_(std::move(paths)),
      runtime_id_(std::move(runtime_id)),
      live_sessions_(std::make_shared<LiveSessions>()),
      advisor_links_(std::make_shared<AdvisorLinks>()),
      store_turns_(std::make_shared<StoreTurns>()),
      recorder_(std::make_shared<Recorder>(paths_.db, live_sessions_, advisor_links_, store_turns_)),
      inputs_(std::make_shared<SessionInputs>()),
      workers_(std::make_shared<Workers>(paths_.db)),
      db_(std::move(db)) {}

db::RuntimeDb* RuntimeState::worker_store() const { return workers_->own_store(); }

std::shared_ptr<RuntimeState> RuntimeState::open(profile::ProfilePaths paths) {
  db::RuntimeDb db = db::RuntimeDb::open(paths.db);
  // A checkpoint, with its flush to disk, would run inside the request that commits: the
  // recorder, which writes far more, checkpoints the log on its own thread.
  db.checkpoint_only_near_the_bound();
  std::string runtime_id = db.runtime_id();
  return std::shared_ptr<RuntimeState>(new RuntimeState(std::move(paths), std::move(runtime_id), std::move(db)));
}

void RuntimeState::append_event(std::string_view kind, const std::optional<std::string>& subject_id,
                                std::string_view message, const std::optional<json::Value>& payload) {
  try {
    with_db([&](db::RuntimeDb& db) { db.append_event(kind, subject_id, message, payload); });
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
    try {
      with_db([&](db::RuntimeDb& db) {
        try {
          db.update_session_status(id, status, code);
        } catch (const std::exception&) {
        }
        db.append_event("session.exited", id, status, json::Value{{"exit_code", exit_code_json(code)}});
      });
    } catch (const std::exception&) {
      // The session has left the maps either way; a store failure only loses its record.
    }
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
  // One session's row and event at a time, each in a turn of the loop of its own: hundreds of
  // them would otherwise hold every other client up for a good part of a second.
  const auto executor = co_await asio::this_coro::executor;
  for (size_t i = 0; i < taken.size(); ++i) {
    taken[i].second.reset();
    with_db([&](db::RuntimeDb& db) { record_stopped(db, taken[i].first); });
    co_await asio::post(executor, asio::use_awaitable);
  }
}

void RuntimeState::shutdown_live_sessions() { wait_in_place(async_shutdown_live_sessions()); }

void RuntimeState::stop_sessions_left_live() {
  try {
    const std::vector<SessionLeftLive> left = with_db([](db::RuntimeDb& db) { return sessions_left_live(db); });
    // Before the rows say "stopped", nothing of theirs may still run.
    end_survivors(left);
    with_db([&](db::RuntimeDb& db) {
      for (const SessionLeftLive& row : left) record_stopped(db, row.id);
    });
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
