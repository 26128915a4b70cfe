#pragma once
// `vimo` without a command: the console `vimo-tui` for the profile, in the foreground.
#include <string>

namespace vimo::cli::vimo {

// Runs `vimo-tui --profile <profile>` (the copy beside this program first, else the one on
// PATH) and waits for it. Returns when it exits with status 0; throws vimo::Error
// "launch vimo-tui" (caused by the system error) or the console's end (console_end_text).
void launch_console(const std::string& profile);

// How the console ended, from its wait status: "vimo-tui exited with status exit status: N" or
// "vimo-tui exited with status signal: N (SIGNAME)", with " (core dumped)" when a core was written.
std::string console_end_text(int wait_status);

}  // namespace vimo::cli::vimo
