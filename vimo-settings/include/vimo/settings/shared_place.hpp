#pragma once
// The desktop application's places in the shared /tmp (/tmp/vimo-ipc and what is inside,
// /tmp/vimo-ipc-<pid>/, the fallback projects index, ...) can be planted by any local user.
// They are trusted only when this check passes; otherwise they count as absent, and callers
// report them with their own text for absence.
#include <filesystem>

namespace vimo::settings::shared_place {

enum class Kind { Directory, File, Any };

// True when `path` is a real directory or regular file (as `kind` says; Any: whatever it is, so
// that reading it reports the system's own error) owned by the
// effective user or root, without group or other write bits. A symbolic link counts only
// when the link itself is owned by the effective user or root; its target is then checked.
bool usable(const std::filesystem::path& path, Kind kind);

}  // namespace vimo::settings::shared_place
