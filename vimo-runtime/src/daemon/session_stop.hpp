#pragma once
// The one way a live session ends, whatever ends it: its program exits, a kill, a delete, the
// daemon's shutdown, a workflow stop. The session is marked stopping; its pending input ends;
// every process of its program's terminal session is ended (GroupSteps, on a thread of the
// stops' own); its final status and event go to the store through the recorder (held and
// written in order while the store refuses them for a reason that passes); only then does it
// leave the live map. A second cause of the same end waits for the first and gets the same
// outcome; a process that outlives the stop is named in the log, and the row says "abandoned".
#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder.hpp"
#include "vimo/core/session.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::runtime::daemon {

class RuntimeState;

enum class EndCause {
  Exited,         // the program ended by itself: "done", "exited" or "failed"
  Killed,         // "session.kill": "killed" when hard, else "stopped"
  Deleted,        // "session.delete": the row goes
  DaemonStopped,  // the daemon's shutdown
  DaemonEnded,    // a session left running by an earlier daemon that ended without its shutdown
};

// How the store took a session's final records.
struct EndRecord : Recorded {
  bool removed = false;  // a delete removed the row (or will, once the store takes it)
};

// What an end is recorded from.
struct EndFacts {
  EndCause cause = EndCause::DaemonStopped;
  int32_t signal = 15;  // 9 for a hard kill or delete
  std::optional<int32_t> exit_code;   // the program's, for an exit
  std::optional<std::string> failure;  // why the session's reader failed, for an exit
  bool was_live = false;  // a delete of a live session says first how its program ended
  // Processes of the session that outlived its stop, or processes of its terminal session that
  // could not be told from another's and were left alone (never signalled): the row then says
  // so, not "stopped", and so does its event.
  std::vector<pid_t> outlived;
  std::vector<pid_t> left_alone;
  // Daemons (for other profiles) run inside the session, never signalled: they serve sessions
  // of their own.
  std::vector<pid_t> spared;
  // False for a row whose program was never let run (the daemon ended between storing the row
  // and the program's start): its end says so, not that it was stopped.
  bool ran = true;
  timefmt::TimePoint at = timefmt::now();  // when the end began: the time its records carry
};

// Hands the end's records (the row's status and the event, or for a delete the removal and
// its event) to the recorder, in order, and completes once it says how it took them (stored,
// held once they are on disk in the spool, unkept or lost), however long a busy store keeps
// it from saying; the loop serves other requests meanwhile.
asio::awaitable<EndRecord> record_end(RuntimeState& state, const std::string& id, const EndFacts& facts);
// The same for several sessions alike, waiting in place (start-up, before the loop runs).
void record_ends_in_place(RuntimeState& state, const std::vector<std::string>& ids, const EndFacts& facts);

class SessionStops {
 public:
  SessionStops();
  ~SessionStops();
  SessionStops(const SessionStops&) = delete;
  SessionStops& operator=(const SessionStops&) = delete;

  struct Outcome {
    bool was_live = false;  // false: the session was not live, nothing was done
    bool began = false;     // this call's cause is the one recorded; false when it joined another
    EndCause cause = EndCause::DaemonStopped;  // the cause recorded
    EndRecord record;
    std::vector<pid_t> outlived;  // processes of the session that outlived its stop
  };

  // Ends the live session `id` for `cause` (`signal` 9 for a hard stop, else 15) and completes
  // once it has left the live map. Only the event loop's thread calls these.
  asio::awaitable<Outcome> stop(RuntimeState& state, std::string id, EndCause cause, int32_t signal);
  bool stopping(const std::string& id) const { return stops_.count(id) != 0; }
  // Stopping because its program ended by itself: a request that finds it so awaits that end,
  // so that what it reads (the row, the live map) agrees.
  bool ending_by_exit(const std::string& id) const;

  // Stops every live session whose program has ended and is not stopping yet (recording
  // "done", "exited" or "failed" and "session.exited"), and joins the exits already being
  // recorded; completes once those stops are done, so a request sees an ended program's row
  // and the live map agree. Exits are noticed as they happen (watch_exits), so this seldom
  // finds anything.
  asio::awaitable<void> reconcile(RuntimeState& state);

  // From now on, a session's end of output is noticed at once on `loop`: its stop begins
  // there. Until stop_watching_exits, which the daemon calls before its loop goes away.
  void watch_exits(const std::shared_ptr<RuntimeState>& state, const asio::any_io_executor& loop);
  void stop_watching_exits();
  // What a session calls when its output has ended (Session::on_output_end), on any thread:
  // the time it is called is the one its end records.
  std::function<void()> exit_notice(std::string session_id) const;

  // Stops every live session, all at once, recording each as stopped by the daemon's
  // shutdown ("stopped", "session.stopped"); sessions that become live meanwhile are stopped
  // in the next round. Completes at once when none is live.
  asio::awaitable<void> stop_all_for_shutdown(RuntimeState& state);

  // The programs whose spawn began but which are not live yet (StartingSession): once the
  // event loop has ended with some still there (their rows waiting for a busy store past the
  // shutdown's bound), they are ended here, in place, and recorded as stopped, so that no
  // program outlives the daemon.
  void end_starting_in_place(RuntimeState& state);

  class GroupEnder;  // the thread that signals and checks the groups

 private:
  friend class StartingSession;
  std::map<std::string, std::shared_ptr<core::session::Session>> starting_;
  struct Stop;
  struct ExitGate;
  std::map<std::string, std::shared_ptr<Stop>> stops_;
  std::unique_ptr<GroupEnder> ender_;
  std::shared_ptr<ExitGate> exit_gate_;
};

// A spawn's program from its start until it is live or abandoned (the spawn's own scope).
class StartingSession {
 public:
  StartingSession(SessionStops& stops, std::string id, std::shared_ptr<core::session::Session> session);
  ~StartingSession();
  StartingSession(const StartingSession&) = delete;
  StartingSession& operator=(const StartingSession&) = delete;

 private:
  SessionStops& stops_;
  std::string id_;
};

// The one place where a started program becomes a live session (after its row is stored and
// its output is being recorded): it joins the live map and its end is watched. Once the
// daemon's shutdown has begun, the shutdown may have looked at the live map already: the
// session is then stopped at once, as the shutdown stops every session, and false says so.
asio::awaitable<bool> add_live_session(RuntimeState& state, const std::string& id,
                                       std::shared_ptr<core::session::Session> session);

// "daemon.shutdown": begins the daemon's shutdown sequence and completes once it has stopped
// every session; without a sequence (a state used in process), stops them itself.
asio::awaitable<void> shut_down(RuntimeState& state);
// The daemon's shutdown of its sessions, for callers outside the event loop (the daemon body
// once its loop has ended, tests): waits in place.
void stop_live_sessions_in_place(RuntimeState& state);

// Start-up: rows that an earlier daemon left alive, because it ended without its shutdown
// sequence, are recorded as that sequence records a stopped session, once every process still
// running as one of those sessions is ended (the same stop as any session's, for all of them
// at once).
void stop_sessions_left_live(RuntimeState& state);

// The same as SessionStops::stop, for a caller that needs no outcome (a task of its own, or
// one of several run together).
asio::awaitable<void> stop_session(RuntimeState& state, std::string id, EndCause cause, int32_t signal);

}  // namespace vimo::runtime::daemon
