#include "vimo/ipc/registry.hpp"


#include <cerrno>

#include "vimo/json.hpp"
#include "vimo/io.hpp"
#include "vimo/text.hpp"

namespace vimo::ipc {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hexadecimal digits, hyphens only after digit 8, 12, 16 and 20 when `hyphens` is set.
UuidParse parse_digits(std::string_view s, bool hyphens, size_t offset) {
  uuid::Bytes out{};
  size_t digit = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool hyphen_here = hyphens && (digit == 8 || digit == 12 || digit == 16 || digit == 20) &&
                             (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_here) {
      if (c != '-') return {std::nullopt, "expected `-` at " + std::to_string(offset + i + 1)};
      continue;
    }
    const int v = hex_value(c);
    if (v < 0) {
      std::string shown;
      size_t pos = i;
      text::append_utf8(shown, text::next_char(s, pos));
      return {std::nullopt, "invalid character `" + shown + "` at " + std::to_string(offset + i + 1)};
    }
    out[digit / 2] = static_cast<uint8_t>(out[digit / 2] | (digit % 2 ? v : v << 4));
    ++digit;
  }
  return {out, ""};
}

std::string length_reason(size_t n) {
  return "invalid length " + std::to_string(n) + ", expected 32 or 36 characters (or a braced or urn:uuid: form)";
}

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
          const std::string s = f.string("a UUID string");
          const UuidParse u = parse_uuid_text(s);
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
    if (e.code() == ENOENT) return std::nullopt;
    throw RegistryError::io(e.message());
  }
}

}  // namespace

UuidParse parse_uuid_text(std::string_view s) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (s.size()) {
    case 32:
      return parse_digits(s, false, 0);
    case 36:
      return parse_digits(s, true, 0);
    case 38:
      if (s.front() != '{' || s.back() != '}') return {std::nullopt, "expected a braced form `{...}`"};
      return parse_digits(s.substr(1, 36), true, 1);
    case 45:
      if (s.substr(0, kUrn.size()) != kUrn) return {std::nullopt, "expected the prefix `urn:uuid:`"};
      return parse_digits(s.substr(kUrn.size()), true, kUrn.size());
    default:
      return {std::nullopt, length_reason(s.size())};
  }
}

std::vector<IpcSessionEntry> decode_entries(std::string_view text) {
  if (text::trim(text).empty()) return {};
  try {
    return json::decode(text, [](json::Reader& r) {
      std::vector<IpcSessionEntry> entries;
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
  if (!text::is_valid_utf8(*text)) throw RegistryError::io("stream did not contain valid UTF-8");
  return decode_entries(*text);
}

}  // namespace vimo::ipc
