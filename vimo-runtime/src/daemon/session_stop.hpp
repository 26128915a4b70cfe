#pragma once
// The one way a live session ends, whatever ends it: its program exits, a kill, a delete, the
// daemon's shutdown, a workflow stop. The session is marked stopping; its pending input ends;
// its program's whole process group is ended (pty::GroupStop, on a thread of the stops' own); its final
// status and event go to the store through the recorder (held and written in order while the
// store refuses them for a reason that passes); only then does it leave the live map. A second
// cause of the same end waits for the first and gets the same outcome.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "recorder.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::runtime::daemon {

class RuntimeState;

enum class EndCause {
  Exited,         // the program ended by itself: "done", "exited" or "failed"
  Killed,         // "session.kill": "killed" when hard, else "stopped"
  Deleted,        // "session.delete": the row goes
  DaemonStopped,  // the daemon's shutdown, or a session an earlier daemon left running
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
  timefmt::TimePoint at = timefmt::now();  // when the end began: the time its records carry
};

// Hands the end's records (the row's status and the event, or for a delete the removal and
// its event) to the recorder, in order, and completes once it says how it took them (stored,
// held, or lost), or after a second without word (they count as held: the store is busy).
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
    EndRecord record;
  };

  // Ends the live session `id` for `cause` (`signal` 9 for a hard stop, else 15) and completes
  // once it has left the live map. Only the event loop's thread calls these.
  asio::awaitable<Outcome> stop(RuntimeState& state, std::string id, EndCause cause, int32_t signal);
  // Every live session, all at once.
  asio::awaitable<void> stop_all(RuntimeState& state, EndCause cause, int32_t signal);
  bool stopping(const std::string& id) const { return stops_.count(id) != 0; }
  // Stopping because its program ended by itself: a request that finds it so awaits that end,
  // so that what it reads (the row, the live map) agrees.
  bool ending_by_exit(const std::string& id) const;

  class GroupEnder;  // the thread that signals and checks the groups

 private:
  struct Stop;
  std::map<std::string, std::shared_ptr<Stop>> stops_;
  std::unique_ptr<GroupEnder> ender_;
};

// The same as SessionStops::stop, for a caller that needs no outcome (a task of its own, or
// one of several run together).
asio::awaitable<void> stop_session(RuntimeState& state, std::string id, EndCause cause, int32_t signal);

}  // namespace vimo::runtime::daemon
