#pragma once
// vimo-read: one snapshot of a session's output, or its transcript followed as it grows.
#include <cstdint>
#include <optional>

#include "vimo/cli.hpp"

namespace vimo::cli::session_tools {

cli::Command read_grammar();

// How many chunks each request asks for: --tail capped at 500, else 80.
uint64_t read_limit(std::optional<uint64_t> tail);

int read_main(int argc, const char* const* argv);

}  // namespace vimo::cli::session_tools
