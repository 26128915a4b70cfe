#pragma once
// Records a session must not lose (how it ended, its deletion, what was typed into it), each
// with a form that can be written to a file. One the store refuses for now is written to the
// spool beside the store, and flushed to disk, before any reply may call it kept; the daemon
// stores it once the store takes it, marking in the same transaction that its line is stored,
// and what is left in the spool is applied, in order and once, before anything else by the
// profile's next daemon. Room for the spool is reserved on disk ahead, so that a full file
// system cannot keep a record from it.
//
// The spool is one record per line (or an array of records kept together), after a first line
// that names it: {"spool":"<uuid>"}.
// Applying it stores every record not marked stored and the spool's name in one transaction,
// so a start that dies part-way applies nothing and the next applies it whole, and a spool
// whose name the store already holds was applied before and only goes.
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

// Where a record's line is in the spool: `mark` names the spool and where this daemon's lines
// in it begin, `end` is where the line ends. The store keeps the end of the last line it
// took under the mark, so a start skips those lines.
struct SpoolPlace {
  std::string mark;
  uint64_t end = 0;
};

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
  std::string no_room;  // why, when refused or when it could not be spooled

  std::optional<SpoolPlace> spooled;  // its line, once written to the spool
};

// Runs a spooled write on the store together with the mark that its line is stored.
void store_spooled(db::RuntimeDb& db, const StoreWrite& write);
// The mark for a line whose write failed for good, so that no start tries it again.
void mark_spooled(db::RuntimeDb& db, const StoreWrite& write);

// A held record as its spooled form says it: what it writes to the store.
struct HeldRecord {
  enum class Kind { Status, Event, Deletion, Chunk };
  Kind kind = Kind::Status;
  std::string session_id;
  std::string status;  // Status
  std::optional<int32_t> exit_code;
  std::string event_kind;  // Event
  std::string message;
  json::Value payload;
  std::string stream;  // Chunk
  std::string text;
  std::optional<timefmt::TimePoint> at;  // none only in a chunk of an older spool
};
// The records of a spooled form (one, or a set kept together), in order. Throws an Error for a
// form that is not one.
std::vector<HeldRecord> read_held(const json::Value& form);

// The records, in their spooled form too, each write made from its form.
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

// One daemon's way to the spool. From its start it keeps room on disk, in the file lines are
// written to, for the records that may be held; a record gets its room before it is handed to
// the store. The spool appears with its first line (written to a temporary, flushed and renamed),
// or is the spool a start could not apply, lines then going after its own. Every member may be
// called from any thread; lines are written by one thread at a time, in the order the store is
// to take them.
class HeldRecordsSpool {
 public:
  // Reserves kHeldRoomAhead; what keeps it from doing so is logged, and the records then get
  // room only as far as it can be made later.
  explicit HeldRecordsSpool(std::filesystem::path file);
  ~HeldRecordsSpool();
  HeldRecordsSpool(const HeldRecordsSpool&) = delete;
  HeldRecordsSpool& operator=(const HeldRecordsSpool&) = delete;

  // Makes room for every write still without (all of them or none): each is marked Made, or
  // Refused with why. The first refusal comes back; nullopt when all have room.
  std::optional<std::string> make_room(std::vector<StoreWrite>& writes);
  // A write that had room was stored, or dropped for good, without its line: the room is free
  // again.
  void give_back(const StoreWrite& write);

  // Writes the lines of the records that have none yet, in order, and flushes them to disk:
  // each written gets its place; one without room goes only when room can still be made, one
  // not written gets why in `no_room`. The first failure comes back; nullopt when all went.
  std::optional<std::string> append(const std::vector<StoreWrite*>& records);
  // Every line this daemon wrote is in the store: a spool that holds nothing else goes, and a
  // new one is made ready. The mark that no longer names anything comes back, once the spool's
  // removal is on disk.
  std::vector<std::string> stored_all();
  // This daemon stores the records the start could not apply (read_unapplied), marked with
  // `marks`; `whole`: they are every line of the spool not stored before.
  void take_over(std::vector<std::string> marks, bool whole);
  // The daemon stops with nothing left to store: the same, without a new one.
  void discard();
  const std::filesystem::path& file() const { return file_; }

 private:
  // Called under mutex_.
  std::optional<std::string> open_locked();
  std::optional<std::string> reserve_locked(uint64_t bytes);
  int fd_locked() const;
  enum class Removal { Kept, Gone, Unflushed };  // Unflushed: unlinked, its directory not flushed
  Removal remove_locked();

  const std::filesystem::path file_;
  std::mutex mutex_;
  io::UniqueFd dir_;
  std::unique_ptr<io::AtomicFile> temp_;  // the spool to be, until its first line
  io::UniqueFd spool_;                    // the spool there, once it is
  std::string mark_;                      // of the lines this daemon writes there
  std::vector<std::string> taken_over_;   // the marks of the lines it took over
  bool only_ours_ = true;                 // false in a spool a start left unapplied
  uint64_t end_ = 0;       // of what the file holds
  uint64_t reserved_ = 0;  // bytes taken on disk by the file
  uint64_t charged_ = 0;   // bytes of the records holding room
};

// Writes `records` to the spool `file` after those there (for tests and benchmarks; the
// daemon spools through its HeldRecordsSpool). Throws what keeps it from being written.
void spool_held_records(const std::filesystem::path& file, const std::vector<json::Value>& records);

// The records of the spool `file` that no daemon stored, in order, each with its place, for a
// daemon whose start could not apply them: it stores them ahead of any record of its own, each
// with its mark, so that they are stored once and in order whichever daemon ends up storing
// them. Each run of them has a mark of its own; `whole` is false when lines that are not
// records are left for a later start to set aside. Throws what keeps the spool from being read.
struct UnappliedRecords {
  std::vector<std::pair<std::string, StoreWrite>> records;  // with their session's id
  std::vector<std::string> marks;
  bool whole = true;
};
UnappliedRecords read_unapplied(db::RuntimeDb& db, const std::filesystem::path& file);

// Applies the spool in one transaction and removes the file; lines marked stored are skipped.
// A store that refuses for now leaves it whole for the next start; a record the store refuses
// for good is logged with what it was and dropped. A spool without its name is logged and
// moved aside (its name with ".corrupt" and, when taken, a number added), never applied; in
// one with lines that are not records (a disk that lost a part, a cut last line) every whole
// record is applied, and only those lines are set aside so, and logged.
void apply_held_records(db::RuntimeDb& db, const std::filesystem::path& file);
// The same on a connection of its own to the store at `db_path`, opened only when there is a spool.
void apply_held_records(const std::filesystem::path& db_path, const std::filesystem::path& file);

}  // namespace vimo::runtime::daemon
