#pragma once
// The desktop application's IPC root as `vimo-deploy` uses it. The root usually sits in the
// shared /tmp, so it counts only when this user (or root) owns it and no one else may write
// into it; a symbolic link counts only when this user (or root) owns the link itself.
#include <filesystem>
#include <optional>

namespace vimo::session_tools {

// True when the root (followed through links) exists and may be trusted as above.
bool ipc_root_usable(const std::filesystem::path& root);

// The directory to write spawn requests under: a trusted link's target (one level; a
// relative target is taken from the link's own directory), else the root itself when it is a
// trusted directory; nothing when there is no usable root. The target of a link is refused
// when it is a link itself or a directory that is not trusted; a missing target (the caller
// creates it) or one that is no directory is left to the caller.
std::optional<std::filesystem::path> ipc_write_root(const std::filesystem::path& root);

// After the spawn-requests directory was made: true when `dir` is a real directory that may
// be trusted as above.
bool trusted_directory(const std::filesystem::path& dir);

}  // namespace vimo::session_tools
