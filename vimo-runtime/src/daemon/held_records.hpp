#pragma once
// Records a session must not lose (how it ended, its deletion, what was typed into it), each
// with a form that can be written to a file: what the store still refuses when the daemon
// exits is spooled beside the store and applied, in order, before anything else by the
// profile's next daemon, so that a reply that said done becomes true.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::runtime::daemon {

// One write of a session's records to the store, run again whole when it fails for now.
// `held` is its spooled form; null for a write that cannot be spooled.
struct StoreWrite {
  StoreWrite() = default;
  template <class F>
    requires(!std::same_as<std::decay_t<F>, StoreWrite> && std::invocable<F&, db::RuntimeDb&>)
  StoreWrite(F write) : apply(std::move(write)) {}
  StoreWrite(std::function<void(db::RuntimeDb&)> write, json::Value spooled)
      : apply(std::move(write)), held(std::move(spooled)) {}

  void operator()(db::RuntimeDb& db) const { apply(db); }

  std::function<void(db::RuntimeDb&)> apply;
  json::Value held;
};

// The records, in their spooled form too.
StoreWrite held_status(const std::string& session_id, std::string status, std::optional<int32_t> exit_code,
                       timefmt::TimePoint at);
StoreWrite held_event(const std::string& session_id, std::string kind, std::string message, json::Value payload,
                      timefmt::TimePoint at);
// `removed` says whether the deletion took the row, when run here.
StoreWrite held_deletion(const std::string& session_id, std::shared_ptr<std::atomic<bool>> removed);
StoreWrite held_chunk(const std::string& session_id, std::string stream, std::string text);

// What a spooled record is, for a log line: its kind, session and the fields that say what it did.
std::string held_description(const json::Value& held);

// The spool of a profile: a file in its directory, beside the store.
std::filesystem::path held_records_file(const std::filesystem::path& profile_root);

// Adds the records after those already spooled (the file is replaced in one step, O_NOFOLLOW,
// 0600). Throws what keeps it from being written.
void spool_held_records(const std::filesystem::path& file, const std::vector<json::Value>& records);

// Applies the spooled records in order and removes the file. A record the store refuses for
// now stops there: it and the rest stay spooled for the next start. One refused for good is
// logged with what it was and dropped. A spool that cannot be read as records is logged and
// moved aside (its name with ".corrupt" and, when taken, a number added), never applied.
void apply_held_records(db::RuntimeDb& db, const std::filesystem::path& file);
// The same on a connection of its own to the store at `db_path`, opened only when there is a spool.
void apply_held_records(const std::filesystem::path& db_path, const std::filesystem::path& file);

}  // namespace vimo::runtime::daemon
