#pragma once
// The settings load at start and the periodic reload of the console's data.
#include <string>

#include "vimo/tui/app/app.hpp"

namespace vimo::cli::tui {

inline constexpr std::chrono::seconds kReloadEvery{2};
inline constexpr int kTranscriptLimit = 500;
inline constexpr int kEventsLimit = 80;

// One request: the reply's data (null when it had none) or the client error's display text.
Reply request(const TuiApp& app, std::string_view kind, json::Value payload);

// "settings.get" once at start; anything unusable keeps the defaults.
void load_settings(TuiApp& app);

// True when whole seconds since the last reload reach two.
bool reload_due(const TuiApp& app);

// Reloads every view from the daemon, in order; a failed session list stops the reload and
// shows its error. Sets the time of the last reload.
void reload(TuiApp& app);

// The runtime status summary of the Settings page from a "runtime.status" reply's data.
std::string runtime_text(const json::Value& data);

}  // namespace vimo::cli::tui
