#pragma once
// The settings load at start and the periodic reload of the console's data.
#include <string>

#include "vimo/tui/app/app.hpp"
#include "vimo/tui/app/request.hpp"

namespace vimo::cli::tui::app {

inline constexpr std::chrono::seconds kReloadEvery{2};
inline constexpr int kTranscriptLimit = 500;
inline constexpr int kEventsLimit = 80;
// The longest the daemon may hold up one reload: past it the reload stops where it is and the
// status line says so.
inline constexpr std::chrono::milliseconds kReloadDeadline{800};

// "settings.get": the stored settings, a field that cannot be used at its default (the status
// line names those), and `settings_loaded` set. Throws the request's error, and then the
// console keeps the settings it has.
void load_settings(TuiApp& app);

// True when whole seconds since the last reload reach two.
bool reload_due(const TuiApp& app);

// Reloads every view from the daemon, in order; a failed session list stops the reload and
// shows its error. A request that times out, or a stop signal, ends the reload there with the
// views as they were (a time-out says so in the status line). Sets the time of the last reload.
// The selected session's transcript is read whole only for a new selection or when the chunks
// held no longer match the store; otherwise only the chunks after the last one held are read.
void reload(TuiApp& app);

// The runtime status summary of the Settings page from a "runtime.status" reply's data.
std::string runtime_text(const json::Value& data);

}  // namespace vimo::cli::tui::app
