#pragma once
// vimod's log: a few events, written to standard output one line each, filtered by the
// directives in SPDLOG_LEVEL ("vimo_runtime=info,vimod=info" when unset or unparsable).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::runtime::daemon::logging {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// The target every daemon event carries.
inline constexpr std::string_view kTarget = "vimo_runtime::daemon";

// Comma-separated directives: "target=level" enables that level and the ones above it for
// every target that begins with `target` (the longest such target decides); a bare level does
// so for every target; a bare target name enables all its levels. An event no directive
// matches is dropped.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  static Filter defaults();
  // From SPDLOG_LEVEL: its directives when set, valid UTF-8 and parsable, else the defaults.
  static Filter from_env();

  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;
};

// Installs the logger: the filter from the environment; colour only on a terminal, and not
// when NO_COLOR is non-empty.
void install();

// The events.
void listening(std::string_view profile, std::string_view socket, std::string_view db);
void client_failed(std::string_view err);
// A client went away before its reply was written: a normal event, at info level.
void client_left(std::string_view kind);
// A client did not take its whole reply in time; its connection was ended.
void reply_not_read(std::string_view kind);
void ctrl_c_failed(std::string_view err);
// An advisor stopped taking relayed reports (logged once until it takes one again).
void relay_dropped(std::string_view executioner_id, std::string_view advisor_id);
// A session's output meets a store that cannot take it for now, and then takes it again.
void output_held(std::string_view session_id, std::string_view err);
void output_resumed(std::string_view session_id);
// The same for records a request kept for the store (typed input, a stop).
void records_held(std::string_view session_id, std::string_view err);
void records_resumed(std::string_view session_id);
// Output read, or records of a session kept for the store, that a stopping daemon could not store.
void output_lost(std::string_view session_id, uint64_t bytes);
void records_lost(std::string_view session_id, size_t records);
// A failure that escaped the recorder thread's turn, or ended a session's reader.
void recorder_failed(std::string_view err);
void session_failed(std::string_view session_id, std::string_view err);
// Processes of a session that outlived its stop (SIGKILL and a second's checks).
void processes_outlived(std::string_view session_id, const std::vector<int>& pids);
// Processes in the terminal session of a row left live that cannot be told from another's: not signalled.
void processes_left_alone(std::string_view session_id, const std::vector<int>& pids);
// Daemons run inside a session left live, never signalled: they serve sessions of their own.
void daemons_spared(std::string_view session_id, const std::vector<int>& pids);
// A session's program did not take the terminal's answers to its queries (logged once a session).
void answers_dropped(std::string_view session_id);
// One of a session's final records that the store refused for good.
void record_lost(std::string_view session_id, std::string_view what, std::string_view err);
// Final records a stopping daemon spooled beside the store, and what a starting one made of them.
void held_records_spooled(std::string_view file, size_t records);
void held_records_applied(size_t records);
void held_records_waiting(std::string_view err);
void held_records_applied_before(std::string_view file);
void held_records_no_room(std::string_view file, std::string_view err);
void held_records_unread(std::string_view file, std::string_view err);
void held_records_corrupt(std::string_view file, std::string_view why, std::string_view done);

}  // namespace vimo::runtime::daemon::logging
