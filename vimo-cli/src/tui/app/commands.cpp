/*
 * Drives completion, help and execution of slash commands from one table. To run a command, the
 * typed text is split into words, the first word picks a row by its exact name, and the row's
 * handler gets the remaining words both as a list and joined. Completion matches the first word by
 * prefix instead and runs nothing. The help text is built once from the same rows, so a new row
 * reaches all three.
 */
#include "vimo/tui/app/commands.hpp"

#include <algorithm>
#include <array>

#include "tui/app/command_support.hpp"
#include "vimo/error.hpp"
#include "vimo/text.hpp"
#include "vimo/tui/model/panels.hpp"

namespace vimo::cli::tui::app {

namespace {

// c.rest has single spaces between its words whatever was typed, so line breaks and repeated
// spaces do not reach the handlers that use it.
std::string spawn_shell(const CommandCall& c) { return spawn_session(c.app, "shell", c.rest); }
std::string spawn_codex(const CommandCall& c) { return spawn_session(c.app, "codex", c.rest); }
std::string project(const CommandCall& c) { return run_project_command(c.app, c.words); }
std::string dispatch(const CommandCall& c) { return run_dispatch_command(c.app, c.rest); }
std::string help(const CommandCall&) { return std::string(kOperatorHelp); }

// Row order is the order of completions; the number before the handler is the separate order of
// the help. /bootstrap is the third row, but its 3 puts it after /project with 2. An empty help
// text, as for /projects, keeps an alias out of the help while it still completes and runs.
constexpr std::array<SlashCommand, 17> kSlashCommands = {{
    {"/spawn", "<shell command>", "spawn a shell PTY", "/spawn <shell command>", 0, spawn_shell},
    {"/codex", "<prompt>", "spawn Codex", "/codex <prompt>", 1, spawn_codex},
    {"/bootstrap", "<action> [engine]", "request project bootstrap", "/bootstrap <action> [engine]", 3,
     request_bootstrap},
    {"/dispatch", "start|list|status|crafted|accept|reject", "manage Dispatch runs",
     "/dispatch start --type wave --layout grid <brief>\n/dispatch list|status|crafted|accept|reject", 4, dispatch},
    {"/project", "status|add|create|use|list", "manage profile projects",
     "/project or /projects status|list|add|create|use", 2, project},
    {"/projects", "status|add|create|use|list", "manage profile projects", "", 2, project},
    {"/move", "[session] <lane>", "move a Kanban card", "/move [session] <lane>", 5, move_card},
    {"/lane", "<key> <title>", "add a Kanban lane", "/lane <key> <title>", 6, add_lane},
    {"/broadcast", "<message>", "send to live sessions", "/broadcast <message>", 7, broadcast},
    {"/notify", "<title>", "write an event", "/notify <title>", 8, notify},
    {"/stop", "[session]", "soft stop", "/stop [session]", 9, stop_session},
    {"/hard-kill", "[session]", "hard kill with power mode", "/hard-kill [session]", 10, hard_kill_session},
    {"/delete", "[session]", "kill and remove a session", "/delete [session]", 11, delete_session},
    {"/search", "<text>", "search transcripts", "/search <text>", 12, search_transcripts},
    {"/power", "kibo-surge", "arm destructive actions", "/power kibo-surge", 13, arm_power},
    {"/shutdown", "", "stop daemon with power mode", "/shutdown", 14, shutdown_daemon},
    {"/help", "", "show commands", "/help", 15, help},
}};

// If the array's count is raised without adding a row, the last row is zero-filled and its handler
// is null. This finds it while compiling, before execute_slash_command could call it.
constexpr bool every_row_has_a_handler() {
  // Under the sanitizers g++ 12 no longer takes a function's address as a constant; the plain
  // build, which every test run makes, checks.
#ifndef __SANITIZE_ADDRESS__
  for (const SlashCommand& c : kSlashCommands)
    if (c.run == nullptr) return false;
#endif
  return true;
}
static_assert(every_row_has_a_handler(), "a slash command without a handler");

constexpr std::string_view kHelpHead = "Operator commands:\n\n";
// The first break ends the last command's line, which has none of its own; the second leaves a
// blank line.
constexpr std::string_view kHelpTail =
    "\n"
    "\n"
    "Pages:\n"
    "On an empty prompt, Shift+1..7 jumps to a page and Tab/Shift-Tab move through pages.\n"
    "Type / to open commands. Up/Down chooses a command. Enter completes it.\n"
    "PgUp/PgDn and Ctrl-U/Ctrl-D scroll. End follows the selected transcript.\n"
    "Shift+X on an empty prompt asks to delete the selected runtime session; Enter confirms.\n"
    "\n"
    "Project workflow:\n"
    "On Projects, Up/Down selects a project. Space makes it active.\n"
    "Typing normal prompt text on Projects spawns the default Codex agent directly in the selected project. "
    "If Advisor mode is on, it spawns a Codex executioner plus a Codex advisor instead.\n"
    "Plain paths like Documents/app, downloads/app, or my-app resolve from your home folder.\n"
    "\n"
    "Settings:\n"
    "Up/Down selects a setting. Space or Right advances it. Left moves backward.\n"
    "Codex model, effort, permission mode, Advisor role profiles, terminal display, board, events, and project "
    "prompt behavior are all changed here. Codex account is fixed to the non-secret `default` label backed by "
    "Codex CLI auth.\n"
    "\n"
    "Prompt behavior:\n"
    "On Work and Mux, normal prompt text goes to the selected live PTY.\n"
    "On a Dispatch or Eternal row, normal prompt text accepts or continues that workflow.";

// The rows' help lines in their help order, between the fixed head and tail.
std::string operator_help() {
  std::vector<const SlashCommand*> rows;
  for (const SlashCommand& c : kSlashCommands)
    if (!c.help.empty()) rows.push_back(&c);
  std::stable_sort(rows.begin(), rows.end(), [](const SlashCommand* a, const SlashCommand* b) { return a->help_at < b->help_at; });
  std::string out(kHelpHead);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += rows[i]->help;
  }
  out += kHelpTail;
  return out;
}

const std::string& operator_help_text() {
  // Built on the first call and kept until the program ends, because kOperatorHelp is only a view
  // into it.
  static const std::string text = operator_help();
  return text;
}

}  // namespace

std::span<const SlashCommand> slash_commands() { return kSlashCommands; }

// Filled during startup, so static initializers in other source files must not depend on it.
const std::string_view kOperatorHelp = operator_help_text();

namespace {

// The length of /bootstrap, /broadcast and /hard-kill, slash included. A longer command needs a
// larger number here, or it drops out of the completions once its eleventh character is typed.
constexpr size_t kLongestCommandWord = 10;
constexpr std::string_view kUnknownCommand = "Unknown command. Type / to open autocomplete or /help for commands.";

}  // namespace

std::string_view first_word(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    // `start` was taken before next_char moved `pos`, so the white space, which can be several
    // bytes long, stays out of the word. Text that begins with white space gives an empty word.
    if (text::is_white_space(text::next_char(s, pos))) return s.substr(0, start);
  }
  return s;
}

std::vector<const SlashCommand*> complete_command(std::string_view input) {
  std::vector<const SlashCommand*> out;
  const std::string_view rest = text::trim_start(input);
  if (rest.empty() || rest.front() != '/') return out;
  // Only the first word is matched, so arguments do not end the completion: "/project add" still
  // offers /project and /projects, and a lone "/" offers every row.
  const std::string_view word = first_word(rest);
  if (word.size() > kLongestCommandWord) return out;
  for (const SlashCommand& c : slash_commands())
    if (c.name.substr(0, word.size()) == word) out.push_back(&c);
  return out;
}

std::string execute_slash_command(TuiApp& app, std::string_view text) {
  std::vector<std::string> args = split_words(text);
  if (args.empty()) return std::string(kUnknownCommand);
  // Moved out before the erase shifts the others down. "/move abc done" gives the name "/move",
  // args {"abc", "done"} and rest "abc done".
  const std::string name = std::move(args.front());
  args.erase(args.begin());
  const std::string rest = join_words(args);
  // The full name must match, in the same case: "/pro" is unknown here although completion offers
  // /project for it.
  for (const SlashCommand& c : kSlashCommands)
    if (c.name == name) return c.run(CommandCall{app, args, rest});
  return std::string(kUnknownCommand);
}

void refresh_project_status(TuiApp& app) {
  const json::Value data = call_data(app, "project.status", json::Value::object());
  // A reply without data changes nothing, as in the periodic reload.
  if (!data.is_null()) app.take_project_status(data);
}

}  // namespace vimo::cli::tui::app
