/*
 * Copies a variable's value out of the process environment at once, giving one empty result for
 * unset and for invalid UTF-8.
 */
#include "board_tools/environment.hpp"

#include <cstdlib>

#include "vimo/text.hpp"

namespace vimo::cli::board_tools {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace vimo::cli::board_tools
