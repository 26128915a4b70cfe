#pragma once
// The body of `vimo` after parsing: the profile name, then the console, a profile command,
// or exactly one request to the profile's daemon with its reply printed.
#include "vimo/grammar.hpp"

namespace vimo::cli::vimo {

// Throws vimo::Error (the runtime client's errors included); prints nothing before failing.
void run(const Cli& cli);

// The whole program: parse, run, report. Returns the exit status.
int vimo_main(int argc, const char* const* argv);

}  // namespace vimo::cli::vimo
