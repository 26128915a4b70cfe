/*
 * Prints a tagged line on standard error, after any pending output, and returns status 1.
 */
#include "vimo/cli/failure.hpp"

#include <string>

#include "vimo/cli/output.hpp"

namespace vimo::cli {

int report_failure(std::string_view tag, std::string_view message) {
  output::write_stderr("error [" + std::string(tag) + "]: " + std::string(message) + "\n");
  return 1;
}

}  // namespace vimo::cli
