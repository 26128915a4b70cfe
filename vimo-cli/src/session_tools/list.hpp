#pragma once
// vimo-list: the sessions of one profile.
#include "vimo/cli.hpp"
#include "vimo/json.hpp"

namespace vimo::cli::session_tools {

cli::Command list_grammar();

// What --toon prints of a listing: its `sessions` member, whatever its type, or an empty
// array (which prints nothing) when there is none.
json::Value toon_sessions(const json::Value& listing);

int list_main(int argc, const char* const* argv);

}  // namespace vimo::cli::session_tools
