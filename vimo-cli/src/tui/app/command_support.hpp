#pragma once
// What every command family shares: splitting a command line into words, the console's request
// (request.hpp), and the display forms of ids in replies.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/tui/app/app.hpp"
#include "vimo/tui/app/commands.hpp"
#include "vimo/tui/app/request.hpp"

namespace vimo::cli::tui::app {

// The pieces of `s` between runs of Unicode white space.
std::vector<std::string> split_words(std::string_view s);
// words[from..] joined with single spaces.
std::string join_words(const std::vector<std::string>& words, size_t from = 0, size_t to = SIZE_MAX);

// The first `n` characters of a text, or the whole text when it is shorter.
std::string first_chars(std::string_view s, size_t n);

// The console's working directory as text (invalid UTF-8 replaced), none when unreadable.
std::optional<std::string> current_dir_text();

// Enter acts on a selection only where the last frame written showed it chosen: throws
// kNothingShownToActOn for one that it did not (nothing selected is left to the caller).
void require_shown(const TuiApp& app, const std::optional<std::string>& key);

// The value, or JSON null.
json::Value text_or_null(const std::optional<std::string>& s);

// Runs a key action off the loop (keys.cpp); `refused` is the status when another still waits.
// False when it was refused so.
bool start_action(TuiApp& app, std::string_view refused, std::string what, ActionInFlight::Action action,
                  ActionInFlight::Options options = {});

// The handlers of the command table's rows (commands.cpp) that live with their families.
std::string run_project_command(TuiApp& app, const std::vector<std::string>& args);
std::string move_card(const CommandCall& c);
std::string add_lane(const CommandCall& c);
std::string broadcast(const CommandCall& c);
std::string notify(const CommandCall& c);
std::string stop_session(const CommandCall& c);
std::string hard_kill_session(const CommandCall& c);
std::string delete_session(const CommandCall& c);
std::string search_transcripts(const CommandCall& c);
std::string request_bootstrap(const CommandCall& c);
std::string arm_power(const CommandCall& c);
std::string shutdown_daemon(const CommandCall& c);

}  // namespace vimo::cli::tui::app
