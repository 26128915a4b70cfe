#pragma once
// The storage root: its default place and the storage-location record that may move it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::settings::paths {

// The content of "storage-location.json", written by the desktop application when it moves
// the storage root. Only `active_root` is used; the rest is decoded so its types are enforced.
struct StorageLocationRecord {
  uint32_t schema_version = 1;
  std::optional<std::string> active_root;
  std::optional<std::string> pending_root;
  std::optional<std::string> last_move_error;
  std::optional<json::Value> updated_at;

  // Strict decoding (object or five-element array form); throws json::ParseError.
  static StorageLocationRecord decode(std::string_view text);
};

inline constexpr std::string_view kStorageLocationFile = "storage-location.json";

struct SettingsPaths {
  std::filesystem::path root;

  // VIMO_STORAGE_DEFAULT_ROOT when set (even empty), else $HOME/Library/Application Support/Vimo.
  static std::optional<std::filesystem::path> macos_default_root();
  // The default root, moved to the record's non-empty `activeRoot` when the record reads and
  // decodes. Never fails: a bad record leaves the default root.
  static std::optional<SettingsPaths> macos_default();
};

}  // namespace vimo::settings::paths
