#pragma once
// The desktop application's places in the shared /tmp (/tmp/vimo-ipc and what is inside,
// /tmp/vimo-ipc-<pid>/, the fallback projects index, ...) can be planted by any local user.
// They are trusted only when this check passes; otherwise they count as absent, and callers
// report them with their own text for absence. The directory checks hand back the directory
// they checked, open, so that callers work relative to it and nothing can be swapped between
// the check and the use.
#include <filesystem>
#include <string>
#include <string_view>

#include "vimo/io.hpp"

namespace vimo::settings::shared_place {

// The desktop application's fixed IPC tree: <root>/active-pid, the session registry and logs,
// the agent-to-agent inbox; its control socket lies in <root>-<pid>/.
inline constexpr std::string_view kIpcRoot = "/tmp/vimo-ipc";

enum class Kind { Directory, File, Any };

// True when `path` is a real directory or regular file (as `kind` says; Any: whatever it is, so
// that reading it reports the system's own error) owned by the
// effective user or root, without group or other write bits. A symbolic link counts only
// when the link itself is owned by the effective user or root; its target is then checked.
// A relative `path` is taken from `dir_fd`.
bool usable(const std::filesystem::path& path, Kind kind, int dir_fd = AT_FDCWD);

// The directory at `path` (from `dir_fd` when relative), open, when it is usable as above;
// an empty descriptor otherwise. The rule is checked on the open directory itself.
io::UniqueFd open_directory(const std::filesystem::path& path, int dir_fd = AT_FDCWD);

// Walks the absolute `path` from "/" one directory at a time, each opened relative to the
// one above it. Directories above `place` may also be root's sticky shared directories (as
// /tmp is); `place` and everything below it must be usable as above. With `create`, a missing
// directory is made (mode 0777 before the file-creation mask) only after everything above it
// has passed, and is checked like the others; a failure to make it (a file in its place
// included: ENOTDIR) throws io::IoError. Returns
// the last directory, open, or an empty descriptor when one on the way is not trusted or
// (without `create`) is missing. A trusted link on the way is followed.
io::UniqueFd open_directory_chain(const std::filesystem::path& path, const std::filesystem::path& place,
                                  bool create);

}  // namespace vimo::settings::shared_place
