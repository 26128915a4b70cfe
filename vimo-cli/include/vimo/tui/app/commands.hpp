#pragma once
// The console's commands as the key handling reaches them: the slash-command table and its
// completion, the executor of a slash command, project prompts and the Settings page rows.
//
// A command returns its status text, or throws vimo::Error whose message is the error shown
// (the prompt is then kept). The command palette adds each command's body here.
#include <string>
#include <string_view>
#include <vector>

#include "vimo/tui/app/app.hpp"
#include "vimo/tui/toolkit/text.hpp"

namespace vimo::cli::tui {

struct SlashCommand {
  std::string_view name;
  std::string_view args;  // the argument hint, possibly empty
  std::string_view description;
};

// The 17 commands in palette order.
const std::vector<SlashCommand>& slash_commands();

// The text up to the first white-space character.
std::string_view first_word(std::string_view s);

// The rows for a prompt: every command whose name begins with the prompt's first word
// (after leading white space), when that word begins with "/" and has at most 10 bytes.
std::vector<const SlashCommand*> complete_command(std::string_view input);

// The help text of "/help" and of the Use page (38 lines, no final line feed).
extern const std::string_view kOperatorHelp;

// Runs a trimmed command line that begins with "/".
std::string execute_slash_command(TuiApp& app, std::string_view text);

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

}  // namespace vimo::cli::tui
