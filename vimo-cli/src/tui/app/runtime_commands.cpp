// The slash commands that act on sessions, the board, events and the daemon itself, and
// power mode, which the two destructive ones require.
#include "tui/app/command_support.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"
#include "vimo/tui/app/commands.hpp"
#include "vimo/tui/model/timeline.hpp"

namespace vimo::cli::tui::app {

using json::Value;

namespace {

// Throws instead of returning a text, so a caller that runs this first sends no request while
// power mode is unarmed.
void require_power(const TuiApp& app) {
  if (!app.power_armed()) throw Error("Power mode is not armed. Type /power kibo-surge first.");
}

// Shared by the plain stop and the hard kill, which differ only in the flag sent and the opening
// words of the answer. It doesn't check power mode itself, so a caller passing hard = true must do
// that first.
std::string kill_session(TuiApp& app, const std::string& rest, bool hard, std::string_view done) {
  const std::string target = target_or_selected(rest, app);
  return std::string(done) + response_session_id(call_data(app, "session.kill", Value{{"hard", hard}, {"target", target}}));
}

}  // namespace

// The last word is taken as the lane and the words before it as the session, so "/move my task
// review" moves "my task" to "review". A lane containing a space therefore can't be given here.
// With one word, the target comes from the selection.
std::string move_card(const CommandCall& a) {
  if (a.words.empty()) return "Usage: /move [session] <lane>";
  const std::string& lane = a.words.back();
  const std::string target = a.words.size() >= 2 ? join_words(a.words, 0, a.words.size() - 1) : target_or_selected("", a.app);
  return "Moved " + response_session_id(call_data(a.app, "kanban.move", Value{{"lane", lane}, {"target", target}}));
}

// Splits at the first space only, so "qa Needs a check" gives key "qa" and title "Needs a check".
// Without a space both parts stay empty, and the usage text is returned before anything is sent.
std::string add_lane(const CommandCall& a) {
  const size_t space = a.rest.find(' ');
  const std::string key = space == std::string::npos ? "" : std::string(vimo::text::trim(std::string_view(a.rest).substr(0, space)));
  const std::string title = space == std::string::npos ? "" : std::string(vimo::text::trim(std::string_view(a.rest).substr(space + 1)));
  if (key.empty() || title.empty()) return "Usage: /lane <key> <title>";
  // The reply is not used: a failed request leaves by exception, so the line below is reached only
  // after an answer.
  call_data(a.app, "kanban.add_column", Value{{"key", key}, {"title", title}});
  return "Added lane " + key + ".";
}

std::string broadcast(const CommandCall& a) {
  if (a.rest.empty()) return "Usage: /broadcast <message>";
  return "Broadcast " + response_session_id(call_data(a.app, "session.broadcast", Value{{"enter", true}, {"message", a.rest}}));
}

std::string notify(const CommandCall& a) {
  if (a.rest.empty()) return "Usage: /notify <title>";
  return "Notified " + response_session_id(call_data(a.app, "events.notify", Value{{"title", a.rest}}));
}

std::string delete_session(const CommandCall& a) {
  const std::string target = target_or_selected(a.rest, a.app);
  return "Deleted " + response_session_id(call_data(a.app, "session.delete", Value{{"hard", true}, {"target", target}}));
}

std::string search_transcripts(const CommandCall& a) {
  const Value data = call_data(a.app, "transcript.search", Value{{"limit", 20}, {"query", a.rest}});
  const std::string lines = model::json_lines(json::array_member(data, "matches"));
  // An empty status would read as if nothing had been done.
  return lines.empty() ? "No transcript matches " + text::quoted(a.rest) + "." : lines;
}

// The engine is optional: "/bootstrap team" sends action "team" with engine "codex". Words after
// the second are ignored, and the action is passed on without being compared with the usage list.
std::string request_bootstrap(const CommandCall& a) {
  if (a.words.empty()) return "Usage: /bootstrap a2a|team|auto-mode|knowledge|index";
  const std::string engine = a.words.size() >= 2 ? a.words[1] : "codex";
  const Value payload{{"action", a.words[0]}, {"engine", engine}, {"project_root", text_or_null(a.app.active_project_root)}};
  return "Bootstrap requested " + response_session_id(call_data(a.app, "bootstrap.request", payload));
}

std::string arm_power(const CommandCall& a) {
  if (a.rest != kPowerWord) return "Type /power kibo-surge to arm hard-kill and daemon shutdown.";
  // Arming again sets a new end counted from now. The answer spells out the duration, so it has to
  // change together with kPowerWindow.
  a.app.arm_power_until(a.app.now() + kPowerWindow);
  return "Power mode armed for 5 minutes.";
}

std::string shutdown_daemon(const CommandCall& a) {
  require_power(a.app);
  call_data(a.app, "daemon.shutdown", Value::object());
  return "Runtime daemon shutdown requested.";
}

std::string stop_session(const CommandCall& a) { return kill_session(a.app, a.rest, false, "Stopped "); }

std::string hard_kill_session(const CommandCall& a) {
  require_power(a.app);
  return kill_session(a.app, a.rest, true, "Hard killed ");
}

}  // namespace vimo::cli::tui::app
