/*
 * Holds what the daemon's requests share and relays their writes and the shutdown to the parts
 * that carry them out. open() makes two connections: the writer goes to the recorder, which
 * run_write() passes writes to, and the reader serves reads made off the workers' threads. For the
 * shutdown, set_shutdown_sequence() has to come first, since it stores the callback and makes the
 * latch; begin_shutdown() then runs the callback, and shutdown_sessions_stopped() opens the latch
 * that sessions_stopped() waits on.
 */
#include "state.hpp"

#include <optional>
#include <utility>

#include "log_checkpoints.hpp"
#include "logging.hpp"
#include "recorder.hpp"
#include "screen_text.hpp"
#include "session_input.hpp"
#include "together.hpp"
#include "transcript_text.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "wait_in_place.hpp"
#include "workers.hpp"

namespace vimo::runtime::daemon {

// Members are built in the order the class declares them, and this list relies on it: recorder_
// copies log_length before checkpoints_ moves it away, and paths_ is read because the parameter is
// already moved from.
RuntimeState::RuntimeState(profile::ProfilePaths paths, std::string runtime_id, db::RuntimeDb writer,
                           db::RuntimeDb reader, std::shared_ptr<LogLength> log_length)
    : paths_(std::move(paths)),
      runtime_id_(std::move(runtime_id)),
      live_sessions_(std::make_shared<LiveSessions>()),
      advisor_links_(std::make_shared<AdvisorLinks>()),
      recorder_(std::make_shared<Recorder>(std::move(writer), live_sessions_, advisor_links_, log_length,
                                           held_records_file(paths_.profile_root))),
      inputs_(std::make_shared<SessionInputs>()),
      screens_(std::make_shared<ScreenReads>()),
      readings_(std::make_shared<TranscriptReadings>()),
      workers_(std::make_shared<Workers>(paths_.db)),
      stops_(make_session_stops()),
      run_turns_(std::make_shared<LoopTurns>()),
      reader_(std::move(reader)),
      checkpoints_(std::make_unique<LogCheckpoints>(paths_.db, std::move(log_length), *recorder_,
                                                    workers_->long_reads())) {}

// Defined here because destroying the unique_ptr needs LogCheckpoints complete, and the header
// only declares it.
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
  return state;
}

asio::awaitable<void> RuntimeState::run_write(std::function<void(db::RuntimeDb&)> write) {
  co_await recorder_->run(std::move(write));
}

asio::awaitable<void> RuntimeState::writes_settled() { co_await recorder_->settled(); }

asio::awaitable<void> RuntimeState::append_event(std::string kind, std::optional<std::string> subject_id,
                                                 std::string message, std::optional<json::Value> payload) {
  try {
    // Capturing by reference works because the parameters live in this coroutine's frame, which
    // stays suspended until the write has completed.
    co_await write([&](db::RuntimeDb& db) { db.append_event(kind, subject_id, message, payload); });
  } catch (const std::exception&) {
    // Events appended this way are best effort by design: callers never fail on them.
  }
}

void RuntimeState::set_shutdown_sequence(const asio::any_io_executor& loop, std::function<void()> begin) {
  begin_shutdown_ = std::move(begin);
  sessions_stopped_ = std::make_shared<LoopLatch>(loop);
}

void RuntimeState::begin_shutdown() {
  // The flag is set before the callback runs, so a nested call returns at once. With no callback
  // stored, shutting_down() stays false.
  if (shutting_down_ || !begin_shutdown_) return;
  shutting_down_ = true;
  begin_shutdown_();
}

asio::awaitable<void> RuntimeState::sessions_stopped() {
  // The local copy keeps the latch alive across the suspension, whatever happens to the member.
  const std::shared_ptr<LoopLatch> stopped = sessions_stopped_;
  co_await stopped->wait();
}

void RuntimeState::shutdown_sessions_stopped() {
  if (sessions_stopped_) sessions_stopped_->open();
}

void RuntimeState::remove_advisor_links(const std::string& session_id) {
  std::lock_guard lock(advisor_links_->mutex);
  auto& links = advisor_links_->links;
  links.erase(session_id);
  // The map is keyed by the advised session, so finding those this one advises takes a full scan.
  // With links A to S and S to B, removing S drops both.
  std::erase_if(links, [&](const auto& entry) { return entry.second.advisor_id == session_id; });
}

}  // namespace vimo::runtime::daemon
