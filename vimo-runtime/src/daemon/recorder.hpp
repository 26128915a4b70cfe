#pragma once
// The output recorder: one thread stores every session's output, each chunk as a "stdout"
// transcript chunk, on one store connection of its own, and hands output that piles up or
// pauses to the advisor relay. The sessions take turns, a few chunks each, so each session's
// chunks keep their order and none waits on another's burst for long.
#include <filesystem>
#include <memory>
#include <string>

#include "output_channel.hpp"
#include "vimo/runtime/daemon/state.hpp"

namespace vimo::runtime::daemon {

inline constexpr auto kRecorderIdleWait = std::chrono::milliseconds(200);
inline constexpr size_t kRelayThreshold = 4000;

class Recorder {
 public:
  // Each batch takes its turn at the store after the daemon's requests (`turns`); `recording`
  // counts the sessions whose output is not yet all stored.
  Recorder(std::filesystem::path db_path, std::shared_ptr<LiveSessions> live_sessions,
           std::shared_ptr<AdvisorLinks> advisor_links, std::shared_ptr<StoreTurns> turns,
           std::shared_ptr<RunningRecorders> recording);

  // What the output channel of every recorded session signals.
  const std::shared_ptr<OutputWakeup>& wakeup() const;

  // Records the session's output until it ends, starting the thread when none runs: the thread
  // ends once no session is left to record. Throws "failed to spawn thread".
  void add(std::string session_id, OutputReceiver receiver);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vimo::runtime::daemon
