#pragma once
// The daemon's shared state: the profile's paths, the runtime id, the live sessions, the
// advisor links, the recorder and the store, the store behind a mutex of its own (the lock
// order is session_maps.hpp's).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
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

class LoopLatch;
class Recorder;
class SessionInputs;
class SessionStops;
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

  // Used on the event loop's thread only: the stops under way (session_stop.hpp).
  SessionStops& stops() const { return *stops_; }

  // Stops every live session whose program has ended and is not stopping yet (recording
  // "done", "exited" or "failed" and "session.exited"); completes once those stops are done.
  // Exits are noticed as they happen (watch_exits), so this seldom finds anything.
  asio::awaitable<void> reconcile_live_statuses();

  // From now on, a session's end of output is noticed at once on `loop`: its stop begins
  // there. Until stop_watching_exits, which the daemon calls before its loop goes away.
  void watch_exits(const asio::any_io_executor& loop);
  void stop_watching_exits();
  // What a session calls when its output has ended (Session::on_output_end), on any thread.
  std::function<void()> exit_notice(std::string session_id) const;

  // Stops every live session, all at once, recording each as stopped by the daemon's
  // shutdown ("stopped", "session.stopped"). Completes at once when none is live.
  asio::awaitable<void> async_shutdown_live_sessions();
  // The same for callers outside the event loop.
  void shutdown_live_sessions();

  // Start-up: rows that an earlier daemon left alive, because it ended without its shutdown
  // sequence, are recorded as that sequence records a stopped session, once the programs
  // still running as those sessions are ended (the same stop as any session's, for all of
  // them at once).
  void stop_sessions_left_live();

  // The daemon's one shutdown sequence (server.cpp): `begin` starts it and runs once, however
  // it is asked for. Without one (a state used in process), a shutdown stops the live sessions.
  void set_shutdown_sequence(const asio::any_io_executor& loop, std::function<void()> begin);
  bool shutting_down() const { return shutting_down_; }
  // Begins the sequence unless it has begun (signals, a failed accept loop).
  void begin_shutdown();
  // The same for a request: completes once the sessions the sequence stops have ended.
  asio::awaitable<void> shut_down();
  // The sequence has stopped every session: the requests that wait for that go on.
  void shutdown_sessions_stopped();

  // The requests between their reading and their reply's last byte; the shutdown waits for them.
  class RequestInFlight {
   public:
    explicit RequestInFlight(RuntimeState& state) : state_(state) { ++state_.requests_in_flight_; }
    ~RequestInFlight() { --state_.requests_in_flight_; }
    RequestInFlight(const RequestInFlight&) = delete;
    RequestInFlight& operator=(const RequestInFlight&) = delete;

   private:
    RuntimeState& state_;
  };
  size_t requests_in_flight() const { return requests_in_flight_; }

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
  std::shared_ptr<SessionStops> stops_;
  struct ExitGate;
  std::shared_ptr<ExitGate> exit_gate_;
  std::weak_ptr<RuntimeState> self_;
  std::function<void()> begin_shutdown_;
  bool shutting_down_ = false;
  std::shared_ptr<LoopLatch> sessions_stopped_;
  size_t requests_in_flight_ = 0;
  std::mutex db_mutex_;
  db::RuntimeDb db_;
};

}  // namespace vimo::runtime::daemon
