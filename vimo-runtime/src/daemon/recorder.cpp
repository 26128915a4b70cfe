#include "recorder.hpp"

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>

#include "vimo/runtime/daemon/advisor_relay.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

namespace {

// A locked store answers at once rather than after the busy time-out: pause between tries.
constexpr auto kBusyRetryPause = std::chrono::milliseconds(10);

// A store that other writers hold past the busy time-out is opened again, as a chunk is
// stored again: giving up would leave the whole session unrecorded.
std::optional<db::RuntimeDb> open_own_store(const std::filesystem::path& db_path) {
  for (;;) {
    try {
      return db::RuntimeDb::open(db_path);
    } catch (const db::sqlite::BusyError&) {
      std::this_thread::sleep_for(kBusyRetryPause);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
}

// A chunk that met a busy store (other writers held the lock past the busy time-out) is
// tried again until it is stored: dropping it would leave a silent hole in the transcript.
// Any other failure, such as the foreign-key error of a deleted session's row, must not stop
// the recording; the chunk still counts for the relay.
void store_chunk(db::RuntimeDb& db, const std::string& session_id, std::string_view text) {
  for (;;) {
    try {
      db.append_transcript(session_id, "stdout", text);
      return;
    } catch (const db::sqlite::BusyError&) {
      std::this_thread::sleep_for(kBusyRetryPause);
    } catch (const std::exception&) {
      return;
    }
  }
}

// Most output is plain ASCII, which decodes to itself: such a chunk is stored as it came,
// without building a decoded copy.
bool is_ascii(std::string_view bytes) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if (word & kHighBits) return false;
  }
  for (; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) & 0x80) return false;
  return true;
}

// A burst of output passes through the queue in chunks allocated on the reader's thread and
// freed on ours; glibc keeps that memory in the reader's arena. Handing it back once the
// session falls idle keeps an idle session's footprint at its screen and scrollback.
void release_freed_memory() { ::malloc_trim(0); }

}  // namespace

void transcript_pump(std::filesystem::path db_path, std::string session_id, OutputReceiver receiver,
                     std::shared_ptr<LiveSessions> live_sessions, std::shared_ptr<AdvisorLinks> advisor_links) {
  std::optional<db::RuntimeDb> db = open_own_store(db_path);
  if (!db) return;  // the receiver goes with us, so the tap stops queueing
  const auto relay = [&](std::string_view status, std::string& pending) {
    try {
      relay_to_advisors(*db, session_id, status, pending, *live_sessions, *advisor_links);
    } catch (const std::exception&) {
      // The relay reports nothing to us; an escaped error must not end the recording.
    }
    pending.clear();
  };
  std::string pending;
  std::string chunk;
  bool recorded_since_idle = false;
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + kRecorderIdleWait;
    switch (receiver.receive(chunk, deadline)) {
      case OutputQueue::Wait::Chunk: {
        if (chunk.empty()) break;
        // Each chunk is decoded by itself: a character split between two reads is not rejoined.
        std::string decoded;
        if (!is_ascii(chunk)) decoded = text::lossy_utf8(chunk);
        const std::string_view text = decoded.empty() ? std::string_view(chunk) : std::string_view(decoded);
        store_chunk(*db, session_id, text);
        recorded_since_idle = true;
        pending += text;
        if (pending.size() >= kRelayThreshold) relay("idle", pending);
        break;
      }
      case OutputQueue::Wait::TimedOut:
        if (!pending.empty()) relay("idle", pending);
        if (recorded_since_idle) release_freed_memory();
        recorded_since_idle = false;
        break;
      case OutputQueue::Wait::Closed:
        relay("completed", pending);
        return;
    }
  }
}

}  // namespace vimo::runtime::daemon
