#pragma once
// The output recorder: one thread stores every session's output, each chunk as a "stdout"
// transcript chunk, on one store connection of its own, and hands output that piles up or
// pauses to the advisor relay. The sessions take turns, a few chunks each, so each session's
// chunks keep their order and none waits on another's burst for long.
//
// Nothing read is dropped while the store cannot take it for now (full, read-only, failing
// I/O, locked): the session's chunks are held and tried again in order after a pause, its
// queue fills and its reader waits, as a terminal that stops reading holds its program. Only
// a failure for good (the session's row deleted) drops chunks. Records that a request could
// not store for the same reasons (typed input, a stop) are kept here and written likewise.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "output_channel.hpp"
#include "session_maps.hpp"
#include "store_turns.hpp"
#include "vimo/runtime/db/runtime_db.hpp"

namespace vimo::runtime::daemon {

inline constexpr auto kRecorderIdleWait = std::chrono::milliseconds(200);
inline constexpr size_t kRelayThreshold = 4000;
// A stopping daemon gives up on storing what is left only once the store took none of it
// for this long.
inline constexpr auto kStoreNoProgressLimit = std::chrono::seconds(10);

// One write of a session's records to the store, run again whole when it fails for now.
using StoreWrite = std::function<void(db::RuntimeDb&)>;

class Recorder {
 public:
  // Each batch takes its turn at the store after the daemon's requests (`turns`).
  Recorder(std::filesystem::path db_path, std::shared_ptr<LiveSessions> live_sessions,
           std::shared_ptr<AdvisorLinks> advisor_links, std::shared_ptr<StoreTurns> turns);

  // A channel for a new session's output, bounded per session and with all the others.
  OutputChannel new_channel() const;

  // Records the session's output until it ends, starting the thread when none runs: the thread
  // ends once no session is left to record. Throws "failed to spawn thread".
  void add(std::string session_id, OutputReceiver receiver);

  // Writes the records once the store takes them, in order after those kept before.
  void keep(std::string session_id, std::vector<StoreWrite> writes);
  bool has_kept_records() const;

  // For a stopping daemon: waits until every queued chunk and kept record is stored, giving up
  // once the store took nothing of what was read before this call for `no_progress_limit`;
  // what is left then is logged per session with its size. True when everything was stored.
  bool store_all_before_exit(std::chrono::milliseconds no_progress_limit = kStoreNoProgressLimit);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vimo::runtime::daemon
