#pragma once
// The store's one writer: one thread owns the connection that writes, and runs on it every
// write the daemon makes: the writes the requests hand it, each awaited by its request on the
// event loop, which serves other clients meanwhile, and every session's output, each chunk as
// a "stdout" transcript chunk, output that piles up or pauses being handed to the advisor
// relay. Neither side starves the other: the requests' writes go first, but each turn runs
// only those queued when it began and then takes a batch of every session's output, the
// writes queued meanwhile run between two sessions' batches; so a request waits for one
// batch at most, and output is stored every turn however many writes the requests hand over.
// The sessions take turns, a few chunks each, so each session's chunks keep their order and
// none waits on another's burst for long.
//
// Nothing read is dropped while the store cannot take it for now (full, read-only, failing
// I/O, locked): the session's chunks are held and tried again in order after a pause, its
// queue fills and its reader waits, as a terminal that stops reading holds its program. Only
// a failure for good (the session's row deleted) drops chunks, and says so. Records of a
// session that must not be lost either (typed input, a stop) are held and written likewise,
// each written to the spool when it is held, before anyone hears it is kept: what the store
// has not taken when the daemon ends, however it ends, is applied by the next one.
// This writer alone decides what a failure means; a request's own write (a new row, a
// notification) fails its request instead.
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "held_records.hpp"
#include "output_channel.hpp"
#include "session_maps.hpp"
#include "vimo/runtime/db/runtime_db.hpp"

namespace vimo::runtime::daemon {

class LogLength;

inline constexpr auto kRecorderIdleWait = std::chrono::milliseconds(200);
inline constexpr size_t kRelayThreshold = 4000;
// A stopping daemon gives up on storing what is left only once the store took none of it
// for this long.
inline constexpr auto kStoreNoProgressLimit = std::chrono::seconds(10);
// A request's write waits for a store another connection holds this long at most, counted from
// when it is handed over, not from when the writer reaches it: writes queued behind one that
// waits do not wait once more each.
inline constexpr auto kRequestStoreBound = std::chrono::milliseconds(db::kBusyTimeoutMs);


// How the store took a session's records.
struct Recorded {
  // Held: kept, written once the store takes them, by the next daemon when not by this one.
  // Unkept: written once the store takes them while this daemon runs, but there was no room
  // to keep them past its stop.
  enum class Taken { Stored, Held, Unkept, Lost };
  Taken taken = Taken::Stored;
  std::string failure;  // why, when lost or unkept
};

// The error of a request whose work was done while its record is not yet kept.
std::string not_yet_kept(std::string_view done, std::string_view record, std::string_view why);

class Recorder {
 public:
  // Takes the connection that writes (`writer`), which this writer alone uses from now on.
  // While the log is `full`, no output is stored.
  // What the store still refuses at exit is spooled to `spool_file` (held_records.hpp).
  Recorder(db::RuntimeDb writer, std::shared_ptr<LiveSessions> live_sessions,
           std::shared_ptr<AdvisorLinks> advisor_links, std::shared_ptr<const LogLength> log_length,
           std::filesystem::path spool_file);

  // A channel for a new session's output, bounded per session and with all the others.
  OutputChannel new_channel() const;

  // Records the session's output until it ends, starting the thread when none runs: the thread
  // ends once nothing is left to write. Throws "failed to spawn thread".
  void add(std::string session_id, OutputReceiver receiver);

  // Runs `write` on the writer's connection, ahead of every session's output, and resumes the
  // awaiting task on its own executor; the write's failure is thrown there.
  asio::awaitable<void> run(StoreWrite write);
  using Deadline = std::chrono::steady_clock::time_point;
  // A session's records that must not be lost, in order, with room made for them first:
  // written now when the store takes them; from the first that meets a failure that can pass,
  // or all of them when records kept before are still waiting, they are kept (as by keep) and
  // the task resumes with Held once they are on disk in the spool, or Unkept when they could
  // not be written there (no room, an I/O error). A failure for
  // good is logged and comes back as Lost; the records after it are not written. The store is
  // waited for until `by` at the latest, as well as within the request bound.
  asio::awaitable<Recorded> record(std::string session_id, std::vector<StoreWrite> writes,
                                   std::optional<Deadline> by = std::nullopt);
  // The same for a caller off the loop: `done` is called on the writer's thread.
  void record(std::string session_id, std::vector<StoreWrite> writes, std::function<void(Recorded)> done);
  // Resumes once every write handed over before, the one being written included, has been
  // written or kept.
  asio::awaitable<void> settled();
  // How many writes have been handed over so far.
  uint64_t handed_over() const;

  // Writes the records once the store takes them, in order after those kept before; one that
  // fails for good is logged and dropped.
  void keep(std::string session_id, std::vector<StoreWrite> writes);
  bool has_kept_records() const;
  // Takes over the records of the spool a start could not apply: written before any other.
  void keep_unapplied(UnappliedRecords unapplied);

  // The records kept for the store and not in it yet, in the order it is to take them (their
  // spooled forms), and why the store refuses them: what the daemon answered is the store with
  // these on top. One leaves only once the store holds it: a store read after this one shows
  // at least what it lacks. Typed text is counted but not given.
  struct Held {
    std::vector<json::Value> forms;
    size_t records = 0;
    std::string why;
  };
  Held held() const;

  // While held, no output is stored (the batch under way is waited for) and the requests'
  // writes still go: the log's checkpointer can then copy the whole log back at once.
  void hold_output();
  void release_output();

  // For a stopping daemon: waits until every queued chunk and kept record is stored, giving up
  // once the store took nothing of what was read before this call for `no_progress_limit`;
  // the output left then is logged per session with its size, and the records left are
  // spooled, or logged when even that fails. True when everything was stored.
  bool store_all_before_exit(std::chrono::milliseconds no_progress_limit = kStoreNoProgressLimit);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vimo::runtime::daemon
