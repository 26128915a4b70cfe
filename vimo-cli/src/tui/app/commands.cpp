#include "vimo/tui/app/commands.hpp"

#include <algorithm>

#include "tui/app/command_support.hpp"
#include "vimo/error.hpp"
#include "vimo/text.hpp"
#include "vimo/tui/model/panels.hpp"

namespace vimo::cli::tui::app {

const std::vector<SlashCommand>& slash_commands() {
  static const std::vector<SlashCommand> table = {
      {"/spawn", "<shell command>", "spawn a shell PTY"},
      {"/codex", "<prompt>", "spawn Codex"},
      {"/bootstrap", "<action> [engine]", "request project bootstrap"},
      {"/dispatch", "start|list|status|crafted|accept|reject", "manage Dispatch runs"},
      {"/project", "status|add|create|use|list", "manage profile projects"},
      {"/projects", "status|add|create|use|list", "manage profile projects"},
      {"/move", "[session] <lane>", "move a Kanban card"},
      {"/lane", "<key> <title>", "add a Kanban lane"},
      {"/broadcast", "<message>", "send to live sessions"},
      {"/notify", "<title>", "write an event"},
      {"/stop", "[session]", "soft stop"},
      {"/hard-kill", "[session]", "hard kill with power mode"},
      {"/delete", "[session]", "kill and remove a session"},
      {"/search", "<text>", "search transcripts"},
      {"/power", "kibo-surge", "arm destructive actions"},
      {"/shutdown", "", "stop daemon with power mode"},
      {"/help", "", "show commands"},
  };
  return table;
}

namespace {

constexpr size_t kLongestCommandWord = 10;
constexpr std::string_view kUnknownCommand = "Unknown command. Type / to open autocomplete or /help for commands.";

}  // namespace

std::string_view first_word(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    if (text::is_white_space(text::next_char(s, pos))) return s.substr(0, start);
  }
  return s;
}

std::vector<const SlashCommand*> complete_command(std::string_view input) {
  std::vector<const SlashCommand*> out;
  const std::string_view rest = text::trim_start(input);
  if (rest.empty() || rest.front() != '/') return out;
  const std::string_view word = first_word(rest);
  if (word.size() > kLongestCommandWord) return out;
  for (const SlashCommand& c : slash_commands())
    if (c.name.substr(0, word.size()) == word) out.push_back(&c);
  return out;
}

const std::string_view kOperatorHelp =
    "Operator commands:\n"
    "\n"
    "/spawn <shell command>\n"
    "/codex <prompt>\n"
    "/project or /projects status|list|add|create|use\n"
    "/bootstrap <action> [engine]\n"
    "/dispatch start --type wave --layout grid <brief>\n"
    "/dispatch list|status|crafted|accept|reject\n"
    "/move [session] <lane>\n"
    "/lane <key> <title>\n"
    "/broadcast <message>\n"
    "/notify <title>\n"
    "/stop [session]\n"
    "/hard-kill [session]\n"
    "/delete [session]\n"
    "/search <text>\n"
    "/power kibo-surge\n"
    "/shutdown\n"
    "/help\n"
    "\n"
    "Pages:\n"
    "Shift+1..7 jumps to a page. Tab and Shift-Tab move through pages.\n"
    "Type / to open commands. Up/Down chooses a command. Enter completes it.\n"
    "PgUp/PgDn and Ctrl-U/Ctrl-D scroll. End follows the selected transcript.\n"
    "Shift+X deletes the selected runtime session.\n"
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

std::string execute_slash_command(TuiApp& app, std::string_view text) {
  std::vector<std::string> args = split_words(text);
  if (args.empty()) return std::string(kUnknownCommand);
  const std::string name = std::move(args.front());
  args.erase(args.begin());
  const std::string rest = join_words(args);
  const auto& table = slash_commands();
  if (std::none_of(table.begin(), table.end(), [&](const SlashCommand& c) { return c.name == name; }))
    return std::string(kUnknownCommand);
  if (name == "/help") return std::string(kOperatorHelp);
  if (name == "/project" || name == "/projects") return run_project_command(app, args);
  if (name == "/dispatch") return run_dispatch_command(app, rest);
  if (name == "/spawn") return spawn_session(app, "shell", rest);
  if (name == "/codex") return spawn_session(app, "codex", rest);
  return run_runtime_command(app, name, args, rest);
}

void refresh_project_status(TuiApp& app) {
  const json::Value data = call_data(app, "project.status", json::Value::object());
  // A reply without data changes nothing, as in the periodic reload.
  if (!data.is_null()) model::apply_project_status(app.projects, app.project_selected, app.active_project_root, data);
}

}  // namespace vimo::cli::tui::app
