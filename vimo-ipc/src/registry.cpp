/*
 * Reads the registry in two stages: read_entries finds and loads the file through the checked root
 * descriptor, then decode_entries turns its text into entries. Absence in its various forms gives
 * an empty list, while a file that is there but cannot be read or decoded throws RegistryError.
 */
#include "vimo/ipc/registry.hpp"


#include <cerrno>

#include "vimo/json.hpp"
#include "vimo/io.hpp"
#include "vimo/text.hpp"

namespace vimo::ipc {

namespace {

// An explicit null gives the same result as a member left out, since the field starts empty.
std::optional<std::string> optional_text(json::Reader& r) {
  if (r.null()) return std::nullopt;
  return r.string();
}

IpcSessionEntry decode_entry(json::Reader& r) {
  IpcSessionEntry e;
  json::decode_record(
      r, "IpcSessionEntry",
      {{"sessionID", true,
        [&](json::Reader& f) {
          // The text is read first and parsed second, so a string that is no UUID fails at this
          // member with the parser's own reason.
          const std::string s = f.string("a UUID string");
          const uuid::UuidParse u = uuid::parse_uuid_text(s);
          if (!u.value) f.fail_here("UUID parsing failed: " + u.reason);
          e.session_id = *u.value;
        }},
       {"name", true, [&](json::Reader& f) { e.name = f.string(); }},
       {"engine", true, [&](json::Reader& f) { e.engine = f.string(); }},
       {"gridLabel", true, [&](json::Reader& f) { e.grid_label = f.string(); }},
       {"status", true, [&](json::Reader& f) { e.status = f.string(); }},
       {"projectName", false, [&](json::Reader& f) { e.project_name = optional_text(f); }},
       {"agentName", false, [&](json::Reader& f) { e.agent_name = optional_text(f); }},
       {"teamID", false, [&](json::Reader& f) { e.team_id = optional_text(f); }},
       {"teamName", false, [&](json::Reader& f) { e.team_name = optional_text(f); }}},
      5);
  return e;
}

// The whole file, or nothing when it does not exist; other failures are Io.
std::optional<std::string> read_file(const std::filesystem::path& path, int dir_fd) {
  try {
    return io::read_file(path, {}, dir_fd);
  } catch (const io::IoError& e) {
    // The file can vanish between the ownership check and this read, so ENOENT still means no
    // registry.
    if (e.code() == ENOENT) return std::nullopt;
    throw RegistryError::io(e.message());
  }
}

}  // namespace

std::vector<IpcSessionEntry> decode_entries(std::string_view text) {
  if (text::trim(text).empty()) return {};
  try {
    return json::decode(text, [](json::Reader& r) {
      std::vector<IpcSessionEntry> entries;
      // Entries gather in a local vector, so a failure in a later entry discards the earlier ones
      // too.
      r.seq("a sequence", [&] { entries.push_back(decode_entry(r)); });
      return entries;
    });
  } catch (const json::ParseError& e) {
    throw RegistryError::json(e.text());
  }
}

std::vector<IpcSessionEntry> read_entries(const IpcPaths& paths) {
  const std::filesystem::path file = paths.registry_file();
  const io::UniqueFd root = open_tree_directory(paths, paths.root);
  if (!root || !settings::shared_place::usable(file.filename(), PlaceKind::Any, root.get())) return {};
  const std::optional<std::string> text = read_file(file.filename(), root.get());
  if (!text) return {};
  // Checked before decoding, so bad encoding is reported as an Io error and not as a Json one.
  if (!text::is_valid_utf8(*text)) throw RegistryError::io("stream did not contain valid UTF-8");
  return decode_entries(*text);
}

}  // namespace vimo::ipc
