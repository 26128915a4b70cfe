#pragma once
// The text of an advisor relay report, built from an executioner's raw terminal output.
#include <string>
#include <string_view>

namespace vimo::runtime::daemon {

// Removes what would act as keystrokes in the advisor's terminal rather than read as text:
// escape sequences (CSI, OSC, DCS/SOS/PM/APC strings, ESC pairs, and their 8-bit C1 forms),
// every other control character except tab, line feed and carriage return, DEL and C1.
// The input is valid UTF-8; the result is too.
std::string strip_terminal_controls(std::string_view text);

// Line endings normalised, blank lines at both ends dropped, the last 80 lines and then the
// last 2800 characters kept behind their clipping markers; "(no visible output)" when blank.
std::string clip_relay_output(std::string_view text);

// "[advisor-relay]" with the executioner, the status and the stripped, clipped output.
std::string relay_report(std::string_view executioner_id, std::string_view status, std::string_view output);

}  // namespace vimo::runtime::daemon
