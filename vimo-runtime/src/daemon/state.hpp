#pragma once
// The daemon's shared state: the profile's paths, the runtime id, the live sessions, the
// advisor links, the recorder and the store, the store behind a mutex of its own (the lock
// order is session_maps.hpp's).
#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "session_maps.hpp"
#include "shutdown_signal.hpp"
#include "store_turns.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/runtime/protocol.hpp"

namespace vimo::runtime::daemon {

class Recorder;
class SessionInputs;
class Workers;

class RuntimeState {
 public:
  // Opens the store at paths.db and reads or creates the runtime id; store errors are
  // returned unchanged.
  static std::shared_ptr<RuntimeState> open(profile::ProfilePaths paths);

  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  const profile::ProfilePaths& paths() const { return paths_; }
  const std::string& runtime_id() const { return runtime_id_; }
  const std::shared_ptr<LiveSessions>& live_sessions() const { return live_sessions_; }
  const std::shared_ptr<AdvisorLinks>& advisor_links() const { return advisor_links_; }
  const std::shared_ptr<StoreTurns>& store_turns() const { return store_turns_; }
  Recorder& recorder() const { return *recorder_; }
  // Used on the event loop's thread only.
  SessionInputs& inputs() const { return *inputs_; }
  // The threads that build large replies away from the event loop.
  Workers& workers() const { return *workers_; }

  // Runs f(RuntimeDb&) under the store mutex, or on a worker's thread on that worker's own
  // connection, for reads only. The caller must hold no lock that comes after the store in the
  // lock order, and must not take live_sessions or a session lock inside f.
  template <typename F>
  decltype(auto) with_db(F&& f) {
    if (db::RuntimeDb* own = worker_store()) return f(*own);
    std::lock_guard lock(db_mutex_);
    const StoreTurns::Request turn(*store_turns_);
    return f(db_);
  }

  // Appends an event under the store mutex; a failure is discarded.
  void append_event(std::string_view kind, const std::optional<std::string>& subject_id, std::string_view message,
                    const std::optional<json::Value>& payload);

  // Records every live session whose program has ended ("done" or "exited", "session.exited")
  // and removes it from both maps.
  void reconcile_live_statuses();

  // Stops every live session, all at once: signal 15 to each group and SIGHUP to each
  // program, checks 50 ms apart, then SIGKILL to each group still running; then status
  // "stopped" and "session.stopped" for each. Completes at once when no session is live.
  asio::awaitable<void> async_shutdown_live_sessions();
  // The same for callers outside the event loop (the daemon body once its loop has ended).
  void shutdown_live_sessions();

  // Start-up: rows that an earlier daemon left alive, because it ended without its shutdown
  // sequence, are recorded as that sequence records a stopped session, once the programs
  // still running as those sessions are ended (in a quarter of a second or so, whatever their
  // number). Store failures are ignored, as in the shutdown sequence.
  void stop_sessions_left_live();

  // Removes the links of the session as executioner and as advisor of others.
  void remove_advisor_links(const std::string& session_id);

 private:
  RuntimeState(profile::ProfilePaths paths, std::string runtime_id, db::RuntimeDb db);
  // The running worker's connection; null off the workers' threads.
  db::RuntimeDb* worker_store() const;

  const profile::ProfilePaths paths_;
  const std::string runtime_id_;
  std::shared_ptr<LiveSessions> live_sessions_;
  std::shared_ptr<AdvisorLinks> advisor_links_;
  std::shared_ptr<StoreTurns> store_turns_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<SessionInputs> inputs_;
  std::shared_ptr<Workers> workers_;
  std::mutex db_mutex_;
  db::RuntimeDb db_;
};

}  // namespace vimo::runtime::daemon
