#pragma once
// Reading a file that an agent wrote, on the daemon's only request thread: only a regular file
// is read, so a FIFO or device named like one cannot stall every client.
#include <filesystem>
#include <string>

namespace vimo::runtime::daemon::workflows {

// The whole content; throws vimo::Error with the OS error, or "not a regular file".
std::string read_regular_file(const std::filesystem::path& path);

}  // namespace vimo::runtime::daemon::workflows
