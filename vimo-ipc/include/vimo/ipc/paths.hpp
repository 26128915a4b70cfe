#pragma once
// The desktop application's file tree: its session registry, the session logs and the
// agent-to-agent inbox. The tree lies in the shared /tmp, so any place in it is used only
// when it passes the shared-/tmp ownership check; otherwise it counts as absent.
#include <filesystem>
#include <string>
#include <string_view>

#include "vimo/settings/shared_place.hpp"

namespace vimo::ipc {

struct IpcPaths {
  std::filesystem::path root;

  // The tree the desktop application keeps; no environment variable moves it.
  static IpcPaths stable();

  std::filesystem::path registry_file() const;
  // The id is joined as one path component, unchanged.
  std::filesystem::path session_log(std::string_view session_id) const;
  std::filesystem::path inbox_dir() const;
  std::filesystem::path message_file(std::string_view message_id) const;
  // ".{id}.msg.tmp": dot-named, so a consumer taking only "*.msg" never sees it.
  std::filesystem::path temporary_message_file(std::string_view message_id) const;
};

// The kinds of the shared-/tmp ownership check (vimo/settings/shared_place.hpp).
using PlaceKind = settings::shared_place::Kind;

// The directory `dir` (the root or one under it), open, when the root and every directory
// down to it are usable places; each is opened relative to the one above, so callers that
// work relative to the result use the very directories that were checked. Empty otherwise.
io::UniqueFd open_tree_directory(const IpcPaths& paths, const std::filesystem::path& dir);

// True when the root and every directory between it and `path`, and `path` itself (as
// `kind` says), are usable places. `path` must lie under the root.
bool usable_in_tree(const IpcPaths& paths, const std::filesystem::path& path, PlaceKind kind);

}  // namespace vimo::ipc
