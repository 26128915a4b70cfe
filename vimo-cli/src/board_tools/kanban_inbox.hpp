#pragma once
// Board changes queued for the desktop application: one envelope file per request in
// <project>/.vimo/kanban/inbox, applied by the application when it runs.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vimo/json.hpp"

namespace vimo::cli::board_tools {

// The envelope's entries in the order they are written (byte order of the keys).
using KanbanInboxEnvelope = std::vector<std::pair<std::string, json::Value>>;

// `sender` of every envelope: VIMO_AGENT when it is set and valid UTF-8 (even empty), else null.
json::Value envelope_sender();

KanbanInboxEnvelope move_card_envelope(const std::string& card_id, const std::string& column_key,
                                       const json::Value& sender);
KanbanInboxEnvelope add_column_envelope(const std::string& title, const std::optional<std::string>& column_key,
                                        const json::Value& sender);

// "{", one indented line per entry, "}", with no line feed at the end. Throws what the
// JSON writer throws.
std::string envelope_text(const KanbanInboxEnvelope& envelope);

// "<file kind>-<nanoseconds since the epoch>-<UUID v4>.json"
std::string envelope_file_name(const std::string& file_kind);

// The path written, or the error message.
using InboxResult = std::variant<std::filesystem::path, std::string>;

// Writes the envelope under a dot-named temporary name and renames it into place, so the
// application never picks up a half-written file.
InboxResult write_inbox_envelope(const std::filesystem::path& project_root, const std::string& file_kind,
                                 const KanbanInboxEnvelope& envelope);

inline constexpr const char* kInboxNote = "Vimo app picks this up within ~200ms when running. Persists on disk if not.";

// What a written envelope prints: {envelope, note, ok, verb}.
json::Value inbox_result_object(const std::filesystem::path& written, const std::string& verb);

}  // namespace vimo::cli::board_tools
