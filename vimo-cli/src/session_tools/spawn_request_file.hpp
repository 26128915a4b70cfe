#pragma once
// Spawn-request files: the desktop application picks up every "<id>.spawn" it finds, so the
// name appears only once the whole text is on disk.
#include <string>
#include <string_view>

namespace vimo::cli::session_tools {

// Writes `text` to ".<id>.spawn.tmp" in the directory (mode 0600, never through a link),
// flushes it to stable storage and renames it to "<id>.spawn". On failure the temporary file
// is removed and vimo::Error carries the system's text.
void write_spawn_request(int dir_fd, const std::string& id, std::string_view text);

}  // namespace vimo::cli::session_tools
