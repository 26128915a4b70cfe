#pragma once
// Whole-file reading with the errno kept, shared by the settings modules and the clients.
#include <string>

namespace vimo::settings::detail {

// Reads the whole file into out; returns 0 or the errno of the failing open or read.
int read_whole_file(const std::string& path, std::string& out);

}  // namespace vimo::settings::detail
