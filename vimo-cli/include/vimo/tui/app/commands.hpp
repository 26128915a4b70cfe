#pragma once
// The console's commands as the key handling reaches them: the slash-command table and its
// completion, the executor of a slash command, project prompts and the Settings page rows.
//
// A command returns its status text, or throws vimo::Error whose message is the error shown
// (the prompt is then kept). The command palette adds each command's body here.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/tui/app/app.hpp"
#include "vimo/tui/toolkit/text.hpp"

namespace vimo::cli::tui::app {

// What a command's handler is given: the record, the words after the command word, and those
// words joined with single spaces.
struct CommandCall {
  TuiApp& app;
  const std::vector<std::string>& words;
  const std::string& rest;
};
using CommandHandler = std::string (*)(const CommandCall&);

// One row of the command table: the palette, the help text and the dispatch are built from the
// rows. Every field must be given, the handler included, or the table does not compile.
struct SlashCommand {
  constexpr SlashCommand(std::string_view name_, std::string_view args_, std::string_view description_,
                         std::string_view help_, int help_at_, CommandHandler run_)
      : name(name_), args(args_), description(description_), help(help_), help_at(help_at_), run(run_) {}
  std::string_view name;
  std::string_view args;  // the argument hint, possibly empty
  std::string_view description;
  std::string_view help;  // its lines of the help text, "" for none
  int help_at;            // where those lines stand in the help text
  CommandHandler run;
};

// The 17 commands in palette order.
std::span<const SlashCommand> slash_commands();

// The text up to the first white-space character.
std::string_view first_word(std::string_view s);

// The rows for a prompt: every command whose name begins with the prompt's first word
// (after leading white space), when that word begins with "/" and has at most 10 bytes.
std::vector<const SlashCommand*> complete_command(std::string_view input);

// The help text of "/help" and of the Use page (38 lines, no final line feed).
extern const std::string_view kOperatorHelp;

// Runs a trimmed command line that begins with "/".
std::string execute_slash_command(TuiApp& app, std::string_view text);

// The target of a session command: the argument when it is not blank, else the selected
// row's target; throws "No target provided and no row selected.".
std::string target_or_selected(std::string_view arg, const TuiApp& app);
// The reply's session id (`session_id`, else `session`.`id`) cut to 8 characters, or "session".
std::string response_session_id(const json::Value& data);

// The power word "/power" takes.
inline constexpr std::string_view kPowerWord = "kibo-surge";
inline constexpr std::chrono::seconds kPowerWindow{300};

// "/dispatch" with everything after the word.
std::string run_dispatch_command(TuiApp& app, std::string_view rest);
// The reply's run id (`run`.`id`, else `run_id`) cut to 8 characters, or "run".
std::string response_run_id(const json::Value& data);
// The words after the first "--reason", joined; "" without one.
std::string reason_after_flag(const std::vector<std::string>& words);

// "/spawn" (engine "shell") and "/codex" (engine "codex") with the command's arguments.
std::string spawn_session(TuiApp& app, std::string_view engine, std::string_view rest);
// The full session id of a spawn reply: `session_id`, else `session`.`id`.
std::optional<std::string> spawned_session_id(const json::Value& data);
// The prompts of an advisor pair.
std::string executioner_prompt(std::string_view task);
std::string advisor_prompt(std::string_view task, std::string_view executioner_id, std::string_view grid);

// Saves the keys where `settings` differ from `stored_settings` with "settings.set", which
// merges them over the stored record and answers with it; that record is then the console's.
// Notes the change in `changes`; throws the client's error.
void save_ui_settings(TuiApp& app);

// "project.status" applied to the project list, as the periodic reload applies it.
void refresh_project_status(TuiApp& app);

// Enter with plain text on the Projects page.
std::string submit_project_prompt(TuiApp& app, std::string_view text);

// Number of rows of the Settings page.
inline constexpr size_t kSettingsRowCount = 25;
// The Settings page's list lines.
std::vector<toolkit::Line> settings_rows(const TuiApp& app);
// Steps the selected setting by +1 or -1 and saves the settings.
void cycle_setting(TuiApp& app, int step);

}  // namespace vimo::cli::tui::app
