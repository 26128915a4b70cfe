/*
 * Builds the JSON text of a message by hand and puts it into the inbox as a file. The inbox is
 * opened first through the tree's ownership check, and the write then goes through that same
 * descriptor, so the path is not resolved a second time. Failures leave as OutboundError, sorted
 * by the step that failed.
 */
#include "vimo/ipc/outbound.hpp"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "vimo/io.hpp"
#include "vimo/json.hpp"

namespace vimo::ipc {

namespace fs = std::filesystem;

namespace {

// With ensure_ascii off, non-ASCII text stays as UTF-8. Invalid UTF-8 makes dump throw, which
// serialize_message turns into a Serialize error.
std::string quoted_json(const std::string& s) { return json::Value(s).dump(-1, ' ', false); }

std::string_view status_text(MessageStatus s) { return s == MessageStatus::Pending ? "pending" : "delivered"; }

}  // namespace

std::string serialize_message(const ExternalMessage& m) {
  try {
    std::string out;
    out.reserve(200 + m.body.size());
    out += "{\"id\":\"" + uuid::hyphenated(m.id) + "\"";
    out += ",\"from\":\"" + uuid::hyphenated(m.from) + "\"";
    out += ",\"fromName\":" + quoted_json(m.from_name);
    out += ",\"to\":\"" + uuid::hyphenated(m.to) + "\"";
    out += ",\"timestamp\":\"" + timefmt::rfc3339_utc_z(m.timestamp) + "\"";
    out += ",\"body\":" + quoted_json(m.body);
    out += ",\"status\":\"" + std::string(status_text(m.status)) + "\"}";
    return out;
  } catch (const json::Value::exception& e) {
    throw OutboundError::serialize(e.what());
  }
}

fs::path write_external_message(const IpcPaths& paths, const ExternalMessage& message) {
  const fs::path inbox = paths.inbox_dir();
  const io::UniqueFd dir = open_tree_directory(paths, inbox);
  if (!dir) {
    // Tells two cases apart: a place that passes the check yet did not open as a directory is
    // reported as ENOTDIR, not as a missing inbox.
    if (!usable_in_tree(paths, inbox, PlaceKind::Any)) throw OutboundError::inbox_missing(inbox.string());
    throw OutboundError::io(Error::os_text(ENOTDIR));  // a file of this user's in the inbox's place
  }
  const std::string id = uuid::hyphenated(message.id);
  const fs::path final_path = paths.message_file(id);
  const std::string content = serialize_message(message);
  try {
    io::write_atomic(dir.get(), final_path.filename().string(), content, 0600, io::Create::Replace);
  } catch (const io::IoError& e) {
    throw OutboundError::io(e.message());
  }
  return final_path;
}

}  // namespace vimo::ipc
