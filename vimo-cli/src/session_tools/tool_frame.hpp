#pragma once
// The frame every session tool runs in, and what the daemon-facing tools share.
#include <functional>
#include <optional>
#include <string>

#include "vimo/cli.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/client.hpp"

namespace vimo::cli::session_tools {

// Sets up the shared writer, parses the command line with `grammar` and runs `body` on what
// was parsed. The help ends with status 0 and a usage error with 2, before anything else
// happens; an error escaping the body prints "Error: " and its report, status 1.
int run_tool(const cli::Command& grammar, int argc, const char* const* argv,
             const std::function<int(const cli::Matches&)>& body);

// A client of the profile's daemon (the --profile value, else VIMO_PROFILE, else "cli"),
// started when none answers.
runtime::client::RuntimeClient reach_daemon(const std::optional<std::string>& profile);

// The reply's data, or `fallback` when it has none (or null).
json::Value reply_data(const runtime::protocol::RuntimeResponse& response, json::Value fallback);

}  // namespace vimo::cli::session_tools
