#pragma once
// The settings load at start and the periodic reload of the console's data.
#include <string>

#include "vimo/tui/app/app.hpp"
#include "vimo/tui/app/request.hpp"

namespace vimo::cli::tui::app {

inline constexpr std::chrono::seconds kReloadEvery{2};
inline constexpr int kEventsLimit = 80;
// The longest one request of a reload may take: past it that request's part is dropped, and a
// late session list ends the reload there, with the status line saying so.
inline constexpr std::chrono::milliseconds kReloadDeadline{800};

// "settings.get": the stored settings, a field that cannot be used at its default (the status
// line names those), and `settings_loaded` set. Throws the request's error, and then the
// console keeps the settings it has.
void load_settings(TuiApp& app);

// True when whole seconds since the last reload reach two.
bool reload_due(const TuiApp& app);

// Reloads every view from the daemon: the session list, then the two run lists together, then
// the transcript and the other views together. A failed session list stops the reload and shows
// its error; a late one, or a stop signal, ends it with the views as they were (a late one says
// so in the status line). A late or failed later request drops only its own view. Sets the time
// of the last reload.
// The selected session's transcript is read whole only for a new selection or when the chunks
// held no longer match the store; otherwise only the chunks after the last one held are read.
void reload(TuiApp& app);

// The selected row's transcript alone, as the reload reads it: at once when the selection moves.
void reload_transcript(TuiApp& app);

// The runtime status summary of the Settings page from a "runtime.status" reply's data.
std::string runtime_text(const json::Value& data);

}  // namespace vimo::cli::tui::app
