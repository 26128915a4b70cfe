#pragma once
// `vimo profile list|create|delete|use`: the profile directories on disk, never a daemon.
#include <string>

#include "vimo/grammar.hpp"

namespace vimo::cli::vimo {

// `current_profile` is the resolved, unsanitised name (shown as `active` by `list`).
// Throws vimo::Error.
void run_profile_command(const ProfileCommand& command, const std::string& current_profile);

}  // namespace vimo::cli::vimo
