#pragma once
// A session's output recorder: stores every chunk of output as a "stdout" transcript chunk on
// a store connection of its own, and hands output that piles up or pauses to the advisor relay.
#include <filesystem>
#include <memory>
#include <string>

#include "output_channel.hpp"
#include "vimo/runtime/daemon/state.hpp"

namespace vimo::runtime::daemon {

inline constexpr auto kRecorderIdleWait = std::chrono::milliseconds(200);
inline constexpr size_t kRelayThreshold = 4000;

// The recorder thread's body; returns when the session's output has ended and is recorded.
// Each batch takes its turn at the store after the daemon's requests (`turns`).
void transcript_pump(std::filesystem::path db_path, std::string session_id, OutputReceiver receiver,
                     std::shared_ptr<LiveSessions> live_sessions, std::shared_ptr<AdvisorLinks> advisor_links,
                     std::shared_ptr<StoreTurns> turns);

}  // namespace vimo::runtime::daemon
