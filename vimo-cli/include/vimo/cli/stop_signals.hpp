#pragma once
// The stop signals of programs that follow or wait (a reader following a session, the
// console): a caught signal only notes the stop, so the program ends its wait, writes what it
// holds or gives the terminal back, and then takes the signal's ordinary effect.
#include <chrono>
#include <csignal>
#include <initializer_list>

namespace vimo::cli {

// The stop signal caught, 0 while none; set only by the handler that catch_stop_signals
// installs (and by tests).
extern volatile std::sig_atomic_t g_stop_signal;

// Each of `signals` only notes itself in g_stop_signal. `on_first`, when given, runs inside the
// handler of the first one caught, so it must be async-signal-safe.
void catch_stop_signals(std::initializer_list<int> signals, void (*on_first)() = nullptr);

// Sleeps for `interval` unless a stop signal comes first; other signals resume the wait.
void wait_unless_stopped(std::chrono::nanoseconds interval);

// The caught signal's ordinary effect, as if it had never been caught; nothing while none was
// caught. Async-signal-safe.
void raise_stop_signal();

}  // namespace vimo::cli
