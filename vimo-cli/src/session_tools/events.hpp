#pragma once
// vimo-events: the event log of one profile, listed, filtered and followed.
#include <cstdint>
#include <string_view>

#include "vimo/cli.hpp"
#include "vimo/cli/output.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/client.hpp"

namespace vimo::cli::session_tools {

cli::Command events_grammar();

// One event as a followed listing prints it: compact or pretty JSON, or in toon the line
// "<id>\t<kind>\t<subject_id>\t<message>" with the texts raw (id 0 when it has none).
std::string event_line(const json::Value& event, cli::output::OutputMode mode);
void print_event(const json::Value& event, cli::output::OutputMode mode);

// Streams the events recorded after `cursor` on a connection of its own to the client's
// socket, printing those that pass the filter; returns only by throwing vimo::Error.
[[noreturn]] void follow_event_stream(const runtime::client::RuntimeClient& client, int64_t cursor,
                                      std::string_view filter, cli::output::OutputMode mode);

int events_main(int argc, const char* const* argv);

}  // namespace vimo::cli::session_tools
