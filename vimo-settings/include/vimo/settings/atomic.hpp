#pragma once
// Whole JSON files: a read that tells "missing" from a failure, and a write that replaces the
// target in one rename so readers see the old content or the new, never a part.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vimo/error.hpp"
#include "vimo/json.hpp"

namespace vimo::settings::atomic {

// Its message is the display text, so it converts to the application error by slicing.
class AtomicError : public vimo::Error {
 public:
  enum class Kind { Io, Json, Empty };

  // "filesystem error on <path>: <os error>"
  static AtomicError io(const std::filesystem::path& path, int errnum);
  static AtomicError io(const std::filesystem::path& path, const std::string& error_text);
  // "failed to serialize JSON: <reader or writer error>"
  static AtomicError json(const std::string& error_text);
  // "file is empty: <path>"
  static AtomicError empty(const std::filesystem::path& path);

  Kind kind() const { return kind_; }

 private:
  AtomicError(Kind kind, std::string message) : vimo::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// The value of the file, or nothing when it (or a directory on its way) does not exist.
std::optional<json::Value> read_json(const std::filesystem::path& file);

// Writes the value pretty-printed to ".<name>.tmp" beside the file, flushes it to disk and
// renames it over the file. Writers of one file in different processes are serialised.
void write_json_atomic(const std::filesystem::path& file, const json::Value& value);

// Reads the file and writes back what `change` makes of its value (nothing when the file is
// missing), the read and the write under the one lock every writer of the directory takes,
// so updates from several processes follow one another and none is lost. A failed read or
// a throwing `change` leaves the file as it was. The directory is created when missing.
using Change = std::function<json::Value(std::optional<json::Value> current)>;
void update_json_atomic(const std::filesystem::path& file, const Change& change);

}  // namespace vimo::settings::atomic
