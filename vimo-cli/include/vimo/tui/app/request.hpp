#pragma once
// The console's one way to ask the daemon. Every request has a short deadline and ends at once
// on a stop signal, so neither a key nor a way out waits long on a daemon that does not answer.
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "vimo/cli/stop_signals.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/protocol.hpp"
#include "vimo/tui/app/app.hpp"

namespace vimo::cli::tui::app {

// How long one request of a key action may wait for its answer.
inline constexpr std::chrono::milliseconds kRequestDeadline{1000};
inline constexpr std::string_view kNotAnswering = "Vimo runtime is not answering";

// The console's stop signals set g_stop_signal: the loop ends, a reload sends no further
// request and a request waiting on the daemon gives up at once.

// A request that had no answer by its deadline, or that a stop signal cut short.
class NotAnswering : public Error {
 public:
  NotAnswering() : Error(std::string(kNotAnswering)) {}
};

// `within` from now, or sooner on a stop signal.
runtime::protocol::Deadline request_deadline(std::chrono::milliseconds within = kRequestDeadline);

// One request; the reply's data, null when it carries none. Throws NotAnswering past the
// deadline, else the client's error.
json::Value call_data(const TuiApp& app, std::string_view kind, json::Value payload,
                      const runtime::protocol::Deadline& deadline = request_deadline());

}  // namespace vimo::cli::tui::app
