#pragma once
// Records a session must not lose (how it ended, its deletion, what was typed into it), each
// with a form that can be written to a file: what the store still refuses when the daemon
// exits is spooled beside the store and applied, in order and once, before anything else by
// the profile's next daemon, so that a reply that said done becomes true. Room for the spool
// is reserved on disk before a reply may say a record is kept, so that a full file system
// cannot undo it.
//
// The spool is one record per line (or an array of records kept together), after a first line
// that names it: {"spool":"<uuid>"}.
// Applying it stores every record and the spool's name in one transaction, so a start that
// dies part-way applies nothing and the next applies it whole, and a spool whose name the
// store already holds was applied before and only goes.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "vimo/io.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/db/runtime_db.hpp"
#include "vimo/runtime/protocol.hpp"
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
      : apply(std::move(write)), held(std::move(spooled)), held_size(json::compact_size(held) + 1) {}

  void operator()(db::RuntimeDb& db) const { apply(db); }

  std::function<void(db::RuntimeDb&)> apply;
  json::Value held;
  uint64_t held_size = 0;  // of its line in the spool

  // Room for its line in the spool, made before any reply calls it kept.
  enum class Room { Untried, Made, Refused };
  Room room = Room::Untried;
  std::string no_room;  // why, when refused
};

// The records, in their spooled form too.
StoreWrite held_status(const std::string& session_id, std::string status, std::optional<int32_t> exit_code,
                       timefmt::TimePoint at);
StoreWrite held_event(const std::string& session_id, std::string kind, std::string message, json::Value payload,
                      timefmt::TimePoint at);
// `removed` says whether the deletion took the row, when run here.
StoreWrite held_deletion(const std::string& session_id, std::shared_ptr<std::atomic<bool>> removed);
StoreWrite held_chunk(const std::string& session_id, std::string stream, std::string text, timefmt::TimePoint at);
// Records that say one thing together (typed text and the event that tells of it): stored in
// one transaction and spooled on one line, so that the store and the spool hold all of them
// or none.
StoreWrite held_together(std::vector<StoreWrite> writes);

// What a spooled record is, for a log line: its kind, session and the fields that say what it did.
std::string held_description(const json::Value& held);

// The spool of a profile: a file in its directory, beside the store.
std::filesystem::path held_records_file(const std::filesystem::path& profile_root);

// The longest line a spool holds: a record of typed text, which a request frame bounds, each
// byte at its longest escaped form. Nothing longer is spooled, so a reader never refuses one.
inline constexpr size_t kMaxHeldLine = 6 * protocol::kMaxFrameLen + 64 * 1024;
// Room reserved ahead, before any record is held: some thousands of ends and small sends.
inline constexpr uint64_t kHeldRoomAhead = uint64_t{1} << 20;

// One daemon's way to the spool. From its start it keeps room on disk, in the temporary file
// the spool is written to and renamed from, for what is spooled already and the records held
// since; a record gets its room before it is handed to the store, so a reply may call it kept.
// Every member may be called from any thread.
class HeldRecordsSpool {
 public:
  // Reserves room for the spool there already and kHeldRoomAhead more; what keeps it from
  // doing so is logged, and the records then get room only as far as it can be made later.
  explicit HeldRecordsSpool(std::filesystem::path file);
  ~HeldRecordsSpool();
  HeldRecordsSpool(const HeldRecordsSpool&) = delete;
  HeldRecordsSpool& operator=(const HeldRecordsSpool&) = delete;

  // Makes room for every write still without (all of them or none): each is marked Made, or
  // Refused with why. The first refusal comes back; nullopt when all have room.
  std::optional<std::string> make_room(std::vector<StoreWrite>& writes);
  // A write that had room was stored, or dropped for good: the room is free again.
  void give_back(const StoreWrite& write);

  // Writes the spool in one step (O_NOFOLLOW, 0600): what was spooled there at the start, then
  // the records in order. A record without room goes only when room can still be made; the
  // indexes of those left out come back. Throws what keeps the spool from being written.
  std::vector<size_t> write(const std::vector<const StoreWrite*>& records);
  // Nothing is left to spool: the reserved room goes.
  void discard();
  const std::filesystem::path& file() const { return file_; }

 private:
  // Called under mutex_.
  std::optional<std::string> open_locked();
  std::optional<std::string> reserve_locked(uint64_t bytes);
  void copy_spooled_locked(int fd);

  const std::filesystem::path file_;
  std::mutex mutex_;
  io::UniqueFd dir_;
  std::unique_ptr<io::AtomicFile> temp_;  // the reserved room, the spool once written
  uint64_t spooled_ = 0;   // bytes of the spool there at the start (0: none, a header is due)
  uint64_t reserved_ = 0;  // bytes taken on disk by the temporary
  uint64_t charged_ = 0;   // bytes of the records holding room
};

// Writes `records` to the spool `file` after those there (for tests and benchmarks; the
// daemon spools through its HeldRecordsSpool). Throws what keeps it from being written.
void spool_held_records(const std::filesystem::path& file, const std::vector<json::Value>& records);

// Applies the spool in one transaction and removes the file. A store that refuses for now
// leaves it whole for the next start; a record the store refuses for good is logged with what
// it was and dropped. A spool that cannot be read as records is logged and moved aside (its
// name with ".corrupt" and, when taken, a number added), never applied; one whose last line
// is cut short (a copy or a disk that lost its end) has its whole records applied, and only
// that line is set aside so.
void apply_held_records(db::RuntimeDb& db, const std::filesystem::path& file);
// The same on a connection of its own to the store at `db_path`, opened only when there is a spool.
void apply_held_records(const std::filesystem::path& db_path, const std::filesystem::path& file);

}  // namespace vimo::runtime::daemon
