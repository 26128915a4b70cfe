/*
 * Hands the text to an atomic write that replaces an earlier request with the same id.
 */
#include "session_tools/spawn_request_file.hpp"

#include "vimo/io.hpp"

namespace vimo::cli::session_tools {

void write_spawn_request(int dir_fd, const std::string& id, std::string_view text) {
  io::write_atomic(dir_fd, id + ".spawn", text, 0600, io::Create::Replace);
}

}  // namespace vimo::cli::session_tools
