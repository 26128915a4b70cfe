#pragma once
// Places where the daemon's own tests make a failure happen, through a build of vimod that
// sets these; the program itself never does, and an unset point costs one test of a pointer.
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::runtime::daemon::fault_points {

// On a session's reader thread, with each chunk of output before it is queued.
inline void (*on_output_chunk)(std::string_view chunk) = nullptr;
// On the recorder thread, with a session's held chunks before they are stored.
inline void (*before_storing)(const std::vector<std::string>& texts) = nullptr;
// At start-up, after each spooled record is applied (`index` from 0) inside the transaction,
// and with their count once it is committed, before the spool is removed.
inline void (*on_held_record_applied)(size_t index) = nullptr;
// On the recorder thread, before each write a request handed over.
inline void (*before_request_write)() = nullptr;
// On the recorder thread, once a record kept while the store refused it is stored (`index`
// from 0).
inline void (*on_kept_record_stored)(size_t index) = nullptr;
// On the thread that writes the spool, before its lines are flushed to disk: throws to fail
// the flush.
inline void (*spool_flush_fails)() = nullptr;
// After the spool is removed, in place of flushing its directory: throws to fail the flush.
inline void (*spool_removal_unflushed)() = nullptr;
// At each step of a stopping daemon's storing of what it holds, by the step's name.
inline void (*at_stop_step)(std::string_view step) = nullptr;

// On the event loop, once a spawn's row is stored and its program has started, before the
// session is live, with the session's title: true begins the daemon's shutdown there.
inline bool (*shutdown_once_started)(std::string_view title) = nullptr;

// At each step of a dispatch acceptance, by the step's name: "started {phase id}" once that
// phase's session is live, "stored" once the run's new state is, "announced" once its event is.
inline void (*at_accept_step)(std::string_view step) = nullptr;
// Off the event loop, as each long part of a dispatch acceptance begins, by the part's name:
// "reading the run" and "reading the record" on a worker, "storing phase {phase id}" (in the
// transaction of the phase's row) and "storing the run" on the store's writer, "building the
// reply" on a worker.
inline void (*in_accept_part)(const std::string& part) = nullptr;
// On a spawn's own thread, before each place it names is looked at, with the path.
inline void (*before_spawn_path)(const std::string& path) = nullptr;
// On the event loop, once a spawn's row is stored and before its program is let run, with the
// session's title and the held child's pid.
inline void (*before_program_runs)(std::string_view title, pid_t pid) = nullptr;
// Before the spool's new lines are flushed to disk, its lock held.
inline void (*before_spool_flush)() = nullptr;

// When a stop signals a process of a session: true spares it the signal, as if the kernel could
// not end it yet.
inline bool (*spares_signal)(pid_t pid) = nullptr;
// At each pass over /proc for the processes of terminal sessions, with how many it looks for.
inline void (*on_proc_pass)(size_t sessions) = nullptr;

// On the thread that reads a transcript's lines for "session.read", before it reads them.
inline void (*before_transcript_lines)() = nullptr;

}  // namespace vimo::runtime::daemon::fault_points
