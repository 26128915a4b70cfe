#pragma once
// registry.json: the desktop application's live sessions, as it last wrote them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/error.hpp"
#include "vimo/ipc/paths.hpp"
#include "vimo/uuid.hpp"

namespace vimo::ipc {

struct IpcSessionEntry {
  uuid::Bytes session_id{};  // "sessionID"
  std::string name;
  std::string engine;
  std::string grid_label;  // "gridLabel", e.g. "[1, 2]"
  std::string status;
  std::optional<std::string> project_name;
  std::optional<std::string> agent_name;
  std::optional<std::string> team_id;  // free text, not read as a UUID
  std::optional<std::string> team_name;
};

// "IO error: {}" or "JSON parse error: {}"; the message is the whole text.
class RegistryError : public Error {
 public:
  enum class Kind { Io, Json };
  static RegistryError io(const std::string& detail) { return RegistryError(Kind::Io, "IO error: " + detail); }
  static RegistryError json(const std::string& detail) { return RegistryError(Kind::Json, "JSON parse error: " + detail); }
  Kind kind() const { return kind_; }

 private:
  RegistryError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// The entries in file order. A missing file, or one holding only white space, has none; one
// bad entry fails the whole read. A tree or file that fails the ownership check counts as
// missing.
std::vector<IpcSessionEntry> read_entries(const IpcPaths& paths);

// The entries of a registry text (decoding only).
std::vector<IpcSessionEntry> decode_entries(std::string_view text);

}  // namespace vimo::ipc
