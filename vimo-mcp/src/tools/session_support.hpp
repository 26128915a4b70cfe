#pragma once
// What the four session tools share: the session table, target resolution and filters over
// the desktop application's registry, and the text helpers for names and terminal output.
// The bodies take the IPC tree as a parameter so that suites can point them at a temporary
// tree; the registered tools always use the application's own.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/local_files.hpp"
#include "vimo/ipc/paths.hpp"
#include "vimo/ipc/registry.hpp"
#include "vimo/json.hpp"

namespace vimo::mcp::tools::sessions {

inline constexpr size_t kColumns = 8;
using Row = std::array<std::string, kColumns>;

// Each cell padded on the right to its column's width in characters, joined with " | ".
std::string format_row(const std::array<size_t, kColumns>& widths, const Row& cells);
// Header, separator and one row per session, joined by line feeds; widths in bytes.
std::string session_table(const std::vector<Row>& rows);

// At most `max` bytes: a longer text becomes its longest prefix of at most max - 3 bytes
// ending on a character boundary, and "...".
std::string truncate_ellipsis(std::string_view s, size_t max);
// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view prefix_within_bytes(std::string_view s, size_t max);
// Removes terminal escape sequences: CSI with a final letter, OSC up to BEL or ESC "\"
// on the same line, character-set selection, keypad modes, and private modes.
std::string strip_ansi(std::string_view s);
// The last `tail` lines of the text, as they are written in it; a final line feed ends the
// last line.
std::string tail_lines(std::string_view s, uint64_t tail);

// The `project` and `team` filters, lower-cased; an absent filter lets everything pass.
struct Filters {
  std::optional<std::string> project;
  std::optional<std::string> team;
};
// Both filters of the tool's arguments, or only the project's (for the tools that take no
// team); a filter that is not a string fails, naming it.
Filters filters_of(const json::Value& arguments, std::string_view tool);
Filters project_filter(const json::Value& arguments, std::string_view tool);
// File mode: exact lower-case equality; an entry without the field never passes.
bool passes(const ipc::IpcSessionEntry& entry, const Filters& filters);
std::vector<ipc::IpcSessionEntry> filtered(std::vector<ipc::IpcSessionEntry> entries, const Filters& filters);
// Runtime mode (the list only): a substring of project_id, else project_root; team exact.
bool passes_runtime(const json::Value& session, const Filters& filters);

// The entry the target names, by the daemon's rules for its sessions (the entries in the
// registry's order); throws vimo::Error with the daemon's words when it names none or several.
const ipc::IpcSessionEntry& resolve_target(const std::vector<ipc::IpcSessionEntry>& entries, std::string_view target);

// The `tail` argument: an integer from 0 to 2^64-1; none when absent or null; a negative one
// or any other type fails, naming it.
std::optional<uint64_t> tail_argument(const json::Value& arguments);

// The request payloads of the runtime back end.
json::Value send_payload(const std::string& target, const std::string& message);
json::Value read_payload(const std::string& target, std::optional<uint64_t> tail);
json::Value broadcast_payload(const std::string& message, const json::Value& arguments);

// The replies of the runtime back end, formatted.
std::string list_reply(const json::Value& data, const Filters& filters);
std::string send_reply(const json::Value& data, const std::string& target);
std::string read_reply(const json::Value& data, std::optional<uint64_t> tail);
std::string broadcast_reply(const json::Value& data);

// The tools against a given tree (file mode) or the daemon (runtime mode).
std::string list(const json::Value& arguments, const ipc::IpcPaths& ipc);
std::string send(const json::Value& arguments, const ipc::IpcPaths& ipc);
std::string read(const json::Value& arguments, const ipc::IpcPaths& ipc);
std::string broadcast(const json::Value& arguments, const ipc::IpcPaths& ipc);

}  // namespace vimo::mcp::tools::sessions
