#include "recorder.hpp"

#include <malloc.h>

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

// The chunks already waiting are stored in one transaction: one commit and one take of the
// write lock for the lot instead of one per chunk. Rows, cursors and order are those of
// storing them one by one. A request that writes waits for the batch under way, so a batch
// is kept short enough for that wait to stay within a few milliseconds.
constexpr size_t kMaxBatch = 16;
// A recorder only appends: a batch of chunks with their index entries fits in this. A larger
// cache saves some reads of the chunk index's pages, but the memory it churns through stays
// scattered in the heap after the session falls idle.
constexpr int kRecorderPageCacheKib = 512;

// A batch that met a busy store (other writers held the lock past the busy time-out) is tried
// again, whole, until it is stored: dropping it would leave a silent hole in the transcript,
// and a rolled-back batch has stored nothing. Any other failure, such as the foreign-key error
// of a deleted session's row, must not stop the recording: the batch's chunks are then stored
// one by one, each failing alone; they still count for the relay.
void store_one(db::RuntimeDb& db, const std::string& session_id, std::string_view text) {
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

void store_batch(db::RuntimeDb& db, const std::string& session_id, const std::vector<std::string_view>& texts) {
  if (texts.size() == 1) return store_one(db, session_id, texts.front());
  for (;;) {
    try {
      db.append_transcripts(session_id, "stdout", texts);
      return;
    } catch (const db::sqlite::BusyError&) {
      std::this_thread::sleep_for(kBusyRetryPause);
    } catch (const std::exception&) {
      for (const std::string_view text : texts) store_one(db, session_id, text);
      return;
    }
  }
}

// A burst of output passes through the queue in chunks allocated on the reader's thread and
// freed on ours; glibc keeps that memory in the reader's arena. Handing it back, with the
// page cache, once the session falls idle keeps an idle session's footprint at its screen
// and scrollback.
void release_freed_memory(db::RuntimeDb& db) {
  db.release_memory();
  ::malloc_trim(0);
}

}  // namespace

void transcript_pump(std::filesystem::path db_path, std::string session_id, OutputReceiver receiver,
                     std::shared_ptr<LiveSessions> live_sessions, std::shared_ptr<AdvisorLinks> advisor_links,
                     std::shared_ptr<StoreTurns> turns) {
  // Opened at the first output: a session that prints nothing holds no connection.
  std::optional<db::RuntimeDb> db;
  const auto store = [&]() -> db::RuntimeDb* {
    if (!db) {
      db = open_own_store(db_path);
      if (!db) return nullptr;
      try {
        db->limit_page_cache(kRecorderPageCacheKib);
      } catch (const std::exception&) {
        // The default cache only costs memory.
      }
    }
    return &*db;
  };
  // Relays the pending output and empties it; false when the store cannot be opened.
  const auto relay = [&](std::string_view status, std::string& pending) {
    if (has_advisor(*advisor_links, session_id)) {
      db::RuntimeDb* const to = store();
      if (!to) return false;
      try {
        relay_to_advisors(*to, session_id, status, pending, *live_sessions, *advisor_links);
      } catch (const std::exception&) {
        // The relay reports nothing to us; an escaped error must not end the recording.
      }
    }
    pending.clear();
    return true;
  };
  std::string pending;
  text::Utf8StreamDecoder decoder;
  std::vector<std::string> batch;
  std::vector<std::string_view> texts;
  bool recorded_since_idle = false;
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + kRecorderIdleWait;
    switch (receiver.receive_batch(batch, kMaxBatch, deadline)) {
      case OutputQueue::Wait::Chunk: {
        texts.clear();
        for (std::string& chunk : batch) {
          // A character split between two reads is held back and stored with the next chunk.
          decoder.decode(chunk);
          if (chunk.empty()) continue;
          texts.emplace_back(chunk);
        }
        if (texts.empty()) break;
        if (!store()) return;  // the receiver goes with us, so the tap stops queueing
        {
          const StoreTurns::RecorderBatch turn(*turns);
          store_batch(*db, session_id, texts);
        }
        recorded_since_idle = true;
        for (const std::string_view text : texts) {
          pending += text;
          if (pending.size() >= kRelayThreshold && !relay("idle", pending)) return;
        }
        break;
      }
      case OutputQueue::Wait::TimedOut:
        if (!pending.empty() && !relay("idle", pending)) return;
        if (recorded_since_idle) release_freed_memory(*db);
        recorded_since_idle = false;
        break;
      case OutputQueue::Wait::Closed: {
        // A character the output ended in the middle of is stored as what it is: invalid.
        const std::string rest = decoder.finish();
        if (!rest.empty()) {
          if (!store()) return;
          const StoreTurns::RecorderBatch turn(*turns);
          store_one(*db, session_id, rest);
          pending += rest;
        }
        relay("completed", pending);
        return;
      }
    }
  }
}

}  // namespace vimo::runtime::daemon
