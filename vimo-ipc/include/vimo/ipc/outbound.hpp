#pragma once
// One agent-to-agent message into the desktop application's inbox. A message enters the
// inbox complete, under its final name, in one rename.
#include <filesystem>
#include <string>

#include "vimo/error.hpp"
#include "vimo/ipc/paths.hpp"
#include "vimo/timefmt.hpp"
#include "vimo/uuid.hpp"

namespace vimo::ipc {

enum class MessageStatus { Pending, Delivered };

struct ExternalMessage {
  uuid::Bytes id{};
  uuid::Bytes from{};
  std::string from_name;
  uuid::Bytes to{};
  timefmt::TimePoint timestamp{};
  std::string body;
  MessageStatus status = MessageStatus::Pending;
};

// "a2a-inbox not present at {}; is Vimo running?", "failed to serialize message: {}" or
// "filesystem error: {}"; the message is the whole text.
class OutboundError : public Error {
 public:
  enum class Kind { InboxMissing, Serialize, Io };
  static OutboundError inbox_missing(const std::string& inbox) {
    return OutboundError(Kind::InboxMissing, "a2a-inbox not present at " + inbox + "; is Vimo running?");
  }
  static OutboundError serialize(const std::string& detail) {
    return OutboundError(Kind::Serialize, "failed to serialize message: " + detail);
  }
  static OutboundError io(const std::string& detail) { return OutboundError(Kind::Io, "filesystem error: " + detail); }
  Kind kind() const { return kind_; }

 private:
  OutboundError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// The file's content: compact JSON, members in the order id, from, fromName, to,
// timestamp, body, status, with no line feed at the end.
std::string serialize_message(const ExternalMessage& message);

// Writes "{id}.msg" into the inbox by way of ".{id}.msg.tmp" and returns the final path. The
// inbox is never created; one that is missing or fails the ownership check is InboxMissing.
// After a failure while writing, no temporary file stays.
std::filesystem::path write_external_message(const IpcPaths& paths, const ExternalMessage& message);

}  // namespace vimo::ipc
