/*
 * Builds board-change requests as ordered key and value lists and writes each one to its own JSON
 * file in the project's inbox. The caller makes an envelope with the sender taken from the
 * environment, write_inbox_envelope names, encodes and writes it, and the path it returns goes
 * into the object that gets printed. Errors caught along the way come back as the string
 * alternative of InboxResult, so callers test the variant rather than catch.
 */
#include "board_tools/kanban_inbox.hpp"

#include <chrono>
#include <system_error>

#include "board_tools/environment.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/timefmt.hpp"
#include "vimo/uuid.hpp"

namespace vimo::cli::board_tools {

namespace fs = std::filesystem;

namespace {

// A clock set before 1970 gives a negative count, which the cast would turn into a huge number; it
// becomes 0 instead.
uint64_t nanos_since_epoch() {
  const auto ns = timefmt::now().time_since_epoch().count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

}  // namespace

json::Value envelope_sender() {
  const auto agent = env_text("VIMO_AGENT");
  return agent ? json::Value(*agent) : json::Value();
}

KanbanInboxEnvelope move_card_envelope(const std::string& card_id, const std::string& column_key,
                                       const json::Value& sender) {
  // The keys are put in byte order by hand here, since the vector is written out as it stands and
  // nothing sorts it later.
  return {{"cardID", card_id}, {"columnKey", column_key}, {"kind", "move-card"}, {"sender", sender}};
}

KanbanInboxEnvelope add_column_envelope(const std::string& title, const std::optional<std::string>& column_key,
                                        const json::Value& sender) {
  // An omitted key is written as null, not left out, so the envelope has the same four entries
  // either way.
  return {{"columnKey", column_key ? json::Value(*column_key) : json::Value()},
          {"kind", "add-column"},
          {"sender", sender},
          {"title", title}};
}

std::string envelope_text(const KanbanInboxEnvelope& envelope) {
  std::string out = "{\n";
  for (size_t i = 0; i < envelope.size(); ++i) {
    const auto& [key, value] = envelope[i];
    // The key goes through the JSON writer as well, which supplies its quotes and any escapes.
    out += "  " + json::Value(key).dump(-1, ' ', false) + ": " + value.dump(-1, ' ', false);
    out += i + 1 < envelope.size() ? ",\n" : "\n";
  }
  return out + "}";
}

std::string envelope_file_name(const std::string& file_kind) {
  // The UUID keeps two requests apart when they read the same clock value.
  return file_kind + "-" + std::to_string(nanos_since_epoch()) + "-" + uuid::new_v4() + ".json";
}

InboxResult write_inbox_envelope(const fs::path& project_root, const std::string& file_kind,
                                 const KanbanInboxEnvelope& envelope) {
  const fs::path inbox = project_root / ".vimo/kanban" / "inbox";
  std::error_code ec;
  fs::create_directories(inbox, ec);
  if (ec) return "failed to create inbox dir " + inbox.string() + ": " + Error::os_text(ec.value());
  std::string name;
  try {
    name = envelope_file_name(file_kind);
  } catch (const Error& e) {
    return e.message();
  }
  const fs::path file = inbox / name;
  std::string text;
  // Encoding ends before the file is opened, so a value the JSON writer rejects leaves no envelope
  // behind.
  try {
    text = envelope_text(envelope);
  } catch (const json::Value::exception& e) {
    return std::string("encode envelope: ") + e.what();
  }
  try {
    io::write_atomic(io::open_directory(inbox).get(), name, text, 0666, io::Create::Exclusive);
  } catch (const io::IoError& e) {
    return "write " + file.string() + ": " + e.message();
  }
  return file;
}

json::Value inbox_result_object(const fs::path& written, const std::string& verb) {
  return {{"envelope", written.string()}, {"note", kInboxNote}, {"ok", true}, {"verb", verb}};
}

}  // namespace vimo::cli::board_tools
