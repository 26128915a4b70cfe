/*
 * Works out the storage root from the environment and from an optional JSON record stored inside
 * the default root. macos_default first takes the default root, then reads the record there and
 * decodes it strictly, and lets a non-empty active root replace the default. Failures to read or
 * decode the record end in the default root, so a result is missing only when neither environment
 * variable is set.
 */
#include "vimo/settings/paths.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "vimo/io.hpp"
#include "vimo/text.hpp"

namespace vimo::settings::paths {

namespace fs = std::filesystem;

namespace {

constexpr size_t kFieldCount = 5;

std::optional<std::string> read_optional_string(json::Reader& r) {
  if (r.null()) return std::nullopt;
  return r.string();
}

// A missing file, a failed read and invalid UTF-8 all give nullopt, so the caller treats each as
// having no record.
std::optional<std::string> read_utf8_file(const fs::path& file) {
  std::string bytes;
  try {
    bytes = io::read_file(file);
  } catch (const io::IoError&) {
    return std::nullopt;
  }
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

StorageLocationRecord StorageLocationRecord::decode(std::string_view text) {
  StorageLocationRecord rec;
  json::decode(text, [&](json::Reader& r) {
    // The array form must hold all five fields, though each may be missing from the object form.
    const bool array_form = r.peek_ws() == '[';
    // Counts the fields whose handler ran. Each handler counts before it looks at the value, so a
    // null still fills its place in the array form.
    size_t present = 0;
    json::decode_record(r, "StorageLocationRecord",
                        {
                            {"schemaVersion", false,
                             [&](json::Reader& f) {
                               ++present;
                               rec.schema_version = f.u32();
                             }},
                            {"activeRoot", false,
                             [&](json::Reader& f) {
                               ++present;
                               rec.active_root = read_optional_string(f);
                             }},
                            {"pendingRoot", false,
                             [&](json::Reader& f) {
                               ++present;
                               rec.pending_root = read_optional_string(f);
                             }},
                            {"lastMoveError", false,
                             [&](json::Reader& f) {
                               ++present;
                               rec.last_move_error = read_optional_string(f);
                             }},
                            {"updatedAt", false,
                             [&](json::Reader& f) {
                               ++present;
                               if (f.null()) return;
                               rec.updated_at = f.value();
                             }},
                        },
                        kFieldCount);
    // For example, [1, "/a"] stops with present at 2 and is refused as "invalid length 2", while
    // {"activeRoot": "/a"} passes with present at 1.
    if (array_form && present < kFieldCount)
      r.fail_here(fmt::format("invalid length {}, expected struct StorageLocationRecord with {} elements", present,
                              kFieldCount));
  });
  return rec;
}

std::optional<fs::path> SettingsPaths::macos_default_root() {
  // An empty value gives an empty path, so the record is then looked for in the current directory.
  if (const char* v = std::getenv("VIMO_STORAGE_DEFAULT_ROOT")) return fs::path(v);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / "Library" / "Application Support" / "Vimo";
  return std::nullopt;
}

std::optional<SettingsPaths> SettingsPaths::macos_default() {
  auto root = macos_default_root();
  if (!root) return std::nullopt;
  const auto text = read_utf8_file(*root / kStorageLocationFile);
  if (!text) return SettingsPaths{*root};
  try {
    const auto rec = StorageLocationRecord::decode(*text);
    // The active root replaces the default rather than being joined to it, and is not checked for
    // existence. An empty string counts like null and keeps the default.
    if (rec.active_root && !rec.active_root->empty()) return SettingsPaths{fs::path(*rec.active_root)};
  } catch (const json::ParseError&) {
    // A record we cannot decode is ignored as a whole.
  }
  return SettingsPaths{*root};
}

}  // namespace vimo::settings::paths
