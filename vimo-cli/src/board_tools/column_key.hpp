#pragma once
// The key the runtime back end gives a new column when `--key` is not passed.
#include <string>
#include <string_view>

namespace vimo::cli::board_tools {

// Lower-case ASCII letters and digits joined by single hyphens ("Ready for QA" gives
// "ready-for-qa"); "col-" and 8 random hexadecimal digits when nothing usable is left.
std::string column_key_slug(std::string_view title);

}  // namespace vimo::cli::board_tools
