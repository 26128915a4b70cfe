#pragma once
// The one-line failure report of the board and desktop tools: "error [<tag>]: <message>" on stderr.
#include <string_view>

namespace vimo::cli {

// Writes the line and returns the failing exit status, 1.
int report_failure(std::string_view tag, std::string_view message);

}  // namespace vimo::cli
