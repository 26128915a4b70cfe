#pragma once
// The desktop application's IPC root as `vimo-deploy` uses it. The root usually sits in the
// shared /tmp, so it counts only as a shared place that this user may trust (see
// vimo::settings::shared_place); anything else is treated as no root at all.
#include <filesystem>
#include <optional>

namespace vimo::cli::session_tools {

// True when the root (followed through a trusted link) exists and may be trusted.
bool ipc_root_usable(const std::filesystem::path& root);

// The directory to write spawn requests under: the target of a trusted link (one level; a
// relative target is taken from the link's own directory, not from the working directory),
// else the root itself when it is a trusted directory; nothing when there is no usable root.
// An existing target must be a trusted directory too; a missing one is left for the caller
// to create, and one that is a plain file for the caller to fail on.
std::optional<std::filesystem::path> ipc_write_root(const std::filesystem::path& root);

}  // namespace vimo::cli::session_tools
