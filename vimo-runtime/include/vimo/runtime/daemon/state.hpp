#pragma once
// The daemon's shared state: the profile's paths, the runtime id, the live sessions, the
// advisor links and the store, each map and the store behind a mutex of its own.
//
// Lock order, everywhere in the daemon: live_sessions, then a session's own locks (grid,
// writer, child), then the store mutex. advisor_links is never held with another lock.
#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/core/session.hpp"
#include "vimo/runtime/daemon/shutdown_signal.hpp"
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/runtime/protocol.hpp"

namespace vimo::runtime::daemon {

struct AdvisorLink {
  std::string advisor_id;    // the advisor's session id
  std::string last_relayed;  // the last report accepted for the link
  // The last report could not be typed in time: the advisor is not reading its terminal, so
  // later reports are not waited for until one goes through again.
  bool stalled = false;
};

// Reference-counted so that the recorder thread can hold them as well.
struct LiveSessions {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<core::session::Session>> sessions;  // by session id
};

struct AdvisorLinks {
  std::mutex mutex;
  std::map<std::string, AdvisorLink> links;  // by executioner session id
};

// The sessions whose output the recorder has not yet all stored, and the records kept for
// the store, so that a stopping daemon can let it store what is left.
class RunningRecorders {
 public:
  void started();
  void ended();
  // Waits until every recording and kept record has ended or `limit` has passed; true when all have.
  bool wait_all(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable all_ended_;
  size_t running_ = 0;
};

// The daemon's own requests go ahead of the recorder at the store's write lock. It stores
// its batches one at a time, and none begins while a request is using the store, so a request
// waits at most for the one batch under way.
class StoreTurns {
 public:
  class Request {
   public:
    explicit Request(StoreTurns& turns) : turns_(turns) { turns_.begin_request(); }
    ~Request() { turns_.end_request(); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    StoreTurns& turns_;
  };
  class RecorderBatch {
   public:
    explicit RecorderBatch(StoreTurns& turns) : turns_(turns) { turns_.begin_batch(); }
    ~RecorderBatch() { turns_.end_batch(); }
    RecorderBatch(const RecorderBatch&) = delete;
    RecorderBatch& operator=(const RecorderBatch&) = delete;

   private:
    StoreTurns& turns_;
  };

 private:
  // A batch lets requests go first for this long at most: a daemon that is never idle still
  // lets the recorders write.
  static constexpr std::chrono::milliseconds kRequestPrecedence{50};

  void begin_request();
  void end_request();
  void begin_batch();
  void end_batch();

  std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  bool batch_under_way_ = false;
};

class Recorder;
class SessionInputs;
class Workers;

// A request's response on its way to the client. A reply built on a worker was encoded there
// into its frame (connection.hpp's encode_frame form), so the event loop only sends it; the
// response then holds the envelope alone.
struct Reply {
  protocol::RuntimeResponse response;
  std::string frame;  // empty unless encoded
};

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
  const std::shared_ptr<RunningRecorders>& recorders() const { return recorders_; }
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

  // One request to one response, as a task of the event loop: the version check, the
  // dispatch, and a failure turned into a "runtime_error" response. Never throws. The sender
  // is released when the request is done.
  asio::awaitable<Reply> async_handle_request(protocol::RuntimeRequest request, ShutdownSender shutdown);
  // The same for callers outside the event loop, as the client decodes it; waits in place for
  // a request that waits.
  protocol::RuntimeResponse handle_request(protocol::RuntimeRequest request, ShutdownSender shutdown);

  // Reconciles, then runs the handler of the request's kind; throws the handler's error, or
  // "unknown runtime request kind: <kind>".
  asio::awaitable<Reply> dispatch(const protocol::RuntimeRequest& request, ShutdownSender& shutdown);

  // Appends an event under the store mutex; a failure is discarded.
  void append_event(std::string_view kind, const std::optional<std::string>& subject_id, std::string_view message,
                    const std::optional<nlohmann::json>& payload);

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
  std::shared_ptr<RunningRecorders> recorders_;
  std::shared_ptr<StoreTurns> store_turns_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<SessionInputs> inputs_;
  std::shared_ptr<Workers> workers_;
  std::mutex db_mutex_;
  db::RuntimeDb db_;
};

// The two error responses of a request.
protocol::RuntimeResponse bad_version_response(const std::string& request_id, uint32_t version);
protocol::RuntimeResponse runtime_error_response(const std::string& request_id, std::string message);

}  // namespace vimo::runtime::daemon
