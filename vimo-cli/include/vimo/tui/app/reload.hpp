#pragma once
// The settings load at start and the periodic reload of the console's data.
#include <csignal>
#include <string>

#include "vimo/tui/app/app.hpp"

namespace vimo::cli::tui {

inline constexpr std::chrono::seconds kReloadEvery{2};
inline constexpr int kTranscriptLimit = 500;
inline constexpr int kEventsLimit = 80;
// The longest the daemon may hold up one reload (or the settings load): past it the reload
// stops where it is and the status line says so.
inline constexpr std::chrono::milliseconds kReloadDeadline{800};
inline constexpr std::string_view kNotAnswering = "Vimo runtime is not answering";

// Set by the console's stop signals: the loop ends, a reload sends no further request and a
// request waiting on the daemon gives up at once.
extern volatile std::sig_atomic_t g_stop_signal;

// One request, bounded as a reload is: the reply's data (null when it had none) or the client
// error's display text.
Reply request(const TuiApp& app, std::string_view kind, json::Value payload);

// "settings.get" once at start; anything unusable keeps the defaults.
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

}  // namespace vimo::cli::tui
