#pragma once
// The daemon's shared state: the profile's paths, the runtime id, the live sessions, the
// advisor links (the lock order is session_maps.hpp's) and the store: its one writer, which
// also records the sessions' output, a connection of the event loop's own for its small reads,
// the workers' connections for the large ones, and the log's checkpointer.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "session_maps.hpp"
#include "shutdown_signal.hpp"
#include "read_gate.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/runtime/protocol.hpp"
#include "wait_in_place.hpp"

namespace vimo::runtime::daemon {

// What a request gets once the daemon's shutdown has begun.
inline constexpr const char* kShuttingDown = "the Vimo runtime is shutting down";

// A spawn's refusal once its program had started and the shutdown then stopped it: the
// session exists (its row says "stopped"), so a caller that must not start the same work
// twice counts it as started.
struct SpawnStoppedByShutdown : Error {
  explicit SpawnStoppedByShutdown(std::string id) : Error(kShuttingDown), session_id(std::move(id)) {}
  std::string session_id;
};

// A write that a caller starting a session of its own (a workflow's phase) makes in the one
// transaction that stores the session's row, given its id: what the caller keeps of the session
// is then on record exactly when the session is, whenever the daemon is killed.
using NewRowWrite = std::function<void(db::RuntimeDb& db, const std::string& session_id)>;

class LoopLatch;
class LoopTurns;
class LogCheckpoints;
class LogLength;
class Recorder;
class ScreenReads;
class SessionInputs;
class SessionStops;
class TranscriptReadings;
class Workers;

// Made where the stops are defined (session_stop.cpp): the state holds them, and what a
// session's end does is theirs alone.
std::shared_ptr<SessionStops> make_session_stops();

class RuntimeState {
 public:
  // Opens the store at paths.db and reads or creates the runtime id; store errors are
  // returned unchanged.
  static std::shared_ptr<RuntimeState> open(profile::ProfilePaths paths);

  ~RuntimeState();
  RuntimeState(const RuntimeState&) = delete;
  RuntimeState& operator=(const RuntimeState&) = delete;

  const profile::ProfilePaths& paths() const { return paths_; }
  const std::string& runtime_id() const { return runtime_id_; }
  const std::shared_ptr<LiveSessions>& live_sessions() const { return live_sessions_; }
  const std::shared_ptr<AdvisorLinks>& advisor_links() const { return advisor_links_; }
  // The store's one writer.
  Recorder& recorder() const { return *recorder_; }
  // Used on the event loop's thread only.
  SessionInputs& inputs() const { return *inputs_; }
  // Used on the event loop's thread only.
  ScreenReads& screens() const { return *screens_; }
  // Where each session's transcript reading stands along it; safe on any thread.
  TranscriptReadings& readings() const { return *readings_; }
  // The threads that build large replies away from the event loop.
  Workers& workers() const { return *workers_; }

  // Runs f(RuntimeDb&) for reads only: on the event loop's connection (which never waits for a
  // lock, and which one thread uses at a time: the loop's, or outside the loop the caller's),
  // or on a worker's thread on that worker's own connection, past the gate of long reads. The
  // caller must not take live_sessions or a session lock inside f.
  template <typename F>
  decltype(auto) with_db(F&& f) {
    if (db::RuntimeDb* own = worker_store()) {
      const ReadGate::Pass pass(long_reads());
      return f(*own);
    }
    return f(reader_);
  }

  // Runs f(RuntimeDb&) on the writer's connection, ahead of the sessions' output, and completes
  // with what f returns; f's failure is thrown here. f runs on the writer's thread while the
  // awaiting task is suspended, so it may use the task's locals by reference.
  template <typename F>
  auto write(F f) -> asio::awaitable<std::invoke_result_t<F&, db::RuntimeDb&>> {
    using Result = std::invoke_result_t<F&, db::RuntimeDb&>;
    if constexpr (std::is_void_v<Result>) {
      co_await run_write([&f](db::RuntimeDb& db) { f(db); });
    } else {
      std::optional<Result> result;
      co_await run_write([&f, &result](db::RuntimeDb& db) { result.emplace(f(db)); });
      co_return std::move(*result);
    }
  }
  // The same for callers outside the event loop (start-up, the daemon body once its loop has
  // ended, tests): waits in place.
  template <typename F>
  auto write_and_wait(F f) {
    return wait_in_place(write(std::move(f)));
  }
  // Completes once every write handed to the writer before it has been written or kept.
  asio::awaitable<void> writes_settled();

  // Appends an event through the writer; a failure is discarded.
  asio::awaitable<void> append_event(std::string kind, std::optional<std::string> subject_id, std::string message,
                                     std::optional<json::Value> payload);

  // Used on the event loop's thread only: the turns of the requests that change one workflow
  // run's sessions, by run id.
  LoopTurns& run_turns() const { return *run_turns_; }

  // Used on the event loop's thread only: the stops under way, and every session's end
  // (session_stop.hpp).
  SessionStops& stops() const { return *stops_; }

  // The daemon's one shutdown sequence (server.cpp): `begin` starts it and runs once, however
  // it is asked for. Without one (a state used in process), a shutdown stops the live sessions.
  void set_shutdown_sequence(const asio::any_io_executor& loop, std::function<void()> begin);
  bool has_shutdown_sequence() const { return bool(begin_shutdown_); }
  bool shutting_down() const { return shutting_down_; }
  // Begins the sequence unless it has begun (signals, a failed accept loop).
  void begin_shutdown();
  // Completes once the sequence has stopped every session (it must have been set).
  asio::awaitable<void> sessions_stopped();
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
  RuntimeState(profile::ProfilePaths paths, std::string runtime_id, db::RuntimeDb writer, db::RuntimeDb reader,
               std::shared_ptr<LogLength> log_length);
  // The running worker's connection; null off the workers' threads.
  db::RuntimeDb* worker_store() const;
  ReadGate& long_reads() const;
  asio::awaitable<void> run_write(std::function<void(db::RuntimeDb&)> write);

  const profile::ProfilePaths paths_;
  const std::string runtime_id_;
  std::shared_ptr<LiveSessions> live_sessions_;
  std::shared_ptr<AdvisorLinks> advisor_links_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<SessionInputs> inputs_;
  std::shared_ptr<ScreenReads> screens_;
  std::shared_ptr<TranscriptReadings> readings_;
  std::shared_ptr<Workers> workers_;
  std::shared_ptr<SessionStops> stops_;
  std::shared_ptr<LoopTurns> run_turns_;
  std::function<void()> begin_shutdown_;
  bool shutting_down_ = false;
  std::shared_ptr<LoopLatch> sessions_stopped_;
  size_t requests_in_flight_ = 0;
  db::RuntimeDb reader_;
  // Last: its thread ends before the writer and the workers it holds back go.
  std::unique_ptr<LogCheckpoints> checkpoints_;
};

}  // namespace vimo::runtime::daemon
