#include "vimo/ipc/outbound.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "vimo/json.hpp"

namespace vimo::ipc {

namespace fs = std::filesystem;

namespace {

std::string quoted_json(const std::string& s) { return json::Value(s).dump(-1, ' ', false); }

std::string_view status_text(MessageStatus s) { return s == MessageStatus::Pending ? "pending" : "delivered"; }

[[noreturn]] void fail_os(int err) { throw OutboundError::io(Error::os_text(err)); }

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_os(errno);
    if (n == 0) throw OutboundError::io("failed to write whole buffer");
    bytes.remove_prefix(size_t(n));
  }
}

void sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) fail_os(errno);
  }
}

// The temporary file is written, flushed and closed; it is left in place on failure.
void write_temporary(const fs::path& temporary, std::string_view content) {
  // O_NOFOLLOW: a link planted under the temporary name is never written through.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail_os(errno);
  try {
    write_all(fd, content);
    sync_file(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail_os(errno);
}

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
  if (!usable_in_tree(paths, inbox, PlaceKind::Any)) throw OutboundError::inbox_missing(inbox.string());
  const std::string id = uuid::hyphenated(message.id);
  const fs::path final_path = paths.message_file(id);
  const fs::path temporary = paths.temporary_message_file(id);
  const std::string content = serialize_message(message);
  write_temporary(temporary, content);
  if (::rename(temporary.c_str(), final_path.c_str()) != 0) fail_os(errno);
  return final_path;
}

}  // namespace vimo::ipc
