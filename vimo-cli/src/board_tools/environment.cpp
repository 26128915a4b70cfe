#include "board_tools/environment.hpp"

#include <cstdlib>

#include "vimo/text.hpp"

namespace vimo::cli::board_tools {

bool runtime_env_forced() {
  for (const char* name : {"VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "VIMO_RUNTIME_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace vimo::cli::board_tools
