#include "recorder.hpp"

#include <malloc.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "vimo/error.hpp"
#include "vimo/runtime/daemon/advisor_relay.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

struct Recorder::Shared {
  const std::filesystem::path db_path;
  const std::shared_ptr<LiveSessions> live_sessions;
  const std::shared_ptr<AdvisorLinks> advisor_links;
  const std::shared_ptr<StoreTurns> turns;
  const std::shared_ptr<RunningRecorders> recording;
  const std::shared_ptr<OutputWakeup> wakeup = std::make_shared<OutputWakeup>();

  struct Added {
    std::string session_id;
    OutputReceiver receiver;
  };
  std::mutex mutex;
  std::vector<Added> added;  // sessions the thread has not taken on yet
  bool running = false;
};

namespace {

using Clock = std::chrono::steady_clock;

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
// The recorder only appends: a batch of chunks with their index entries fits in this. A larger
// cache saves some reads of the chunk index's pages, but the memory it churns through stays
// scattered in the heap after the sessions fall idle.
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

// One session's output on its way to the store.
struct Recording {
  std::string session_id;
  OutputReceiver receiver;
  text::Utf8StreamDecoder decoder;
  std::string pending;                       // output not yet relayed
  std::optional<Clock::time_point> idle_at;  // when the session counts as paused, after output
};

class RecorderThread {
 public:
  explicit RecorderThread(Recorder::Shared& shared) : shared_(shared) {}

  void run() {
    for (;;) {
      take_added();
      const bool took = record_waiting();
      if (recordings_.empty() && end_if_none_added()) return;
      report_ended();
      if (took || recordings_.empty()) continue;
      const bool all_idle = std::ranges::none_of(recordings_, [](const auto& r) { return r->idle_at.has_value(); });
      if (recorded_since_release_ && all_idle) release_freed_memory();
      shared_.wakeup->wait(next_idle());
    }
  }

 private:
  void take_added() {
    std::lock_guard lock(shared_.mutex);
    for (Recorder::Shared::Added& a : shared_.added)
      recordings_.push_back(
          std::make_unique<Recording>(Recording{std::move(a.session_id), std::move(a.receiver), {}, {}, {}}));
    shared_.added.clear();
  }

  // With no session left to record and none added, the thread ends: true. Its connection is
  // closed before the last recordings count as ended, so a stopping daemon never exits while
  // the store is still being written.
  bool end_if_none_added() {
    {
      std::lock_guard lock(shared_.mutex);
      if (!shared_.added.empty()) return false;
      shared_.running = false;
    }
    db_.reset();
    report_ended();
    return true;
  }

  void report_ended() {
    for (; ended_ > 0; --ended_) shared_.recording->ended();
  }

  // One turn for every session: the chunks waiting, up to a batch, or its pause or its end.
  // True when any output was taken.
  bool record_waiting() {
    bool took = false;
    const Clock::time_point now = Clock::now();
    for (auto it = recordings_.begin(); it != recordings_.end();) {
      Recording& r = **it;
      bool goes_on = true;
      switch (r.receiver.take_waiting(batch_, kMaxBatch)) {
        case OutputQueue::Wait::Chunk:
          took = true;
          r.idle_at = now + kRecorderIdleWait;
          goes_on = record_batch(r);
          break;
        case OutputQueue::Wait::TimedOut:
          if (r.idle_at && now >= *r.idle_at) {
            r.idle_at.reset();
            if (!r.pending.empty()) goes_on = relay(r, "idle");
          }
          break;
        case OutputQueue::Wait::Closed:
          record_end(r);
          goes_on = false;
          break;
      }
      if (goes_on) {
        ++it;
      } else {
        // The receiver goes with the recording, so the session's tap stops queueing.
        it = recordings_.erase(it);
        ++ended_;
      }
    }
    return took;
  }

  // False when the store cannot be opened: the session is then no longer recorded.
  bool record_batch(Recording& r) {
    texts_.clear();
    for (std::string& chunk : batch_) {
      // A character split between two reads is held back and stored with the next chunk.
      r.decoder.decode(chunk);
      if (chunk.empty()) continue;
      texts_.emplace_back(chunk);
    }
    if (texts_.empty()) return true;
    db::RuntimeDb* const db = store();
    if (!db) return false;
    {
      const StoreTurns::RecorderBatch turn(*shared_.turns);
      store_batch(*db, r.session_id, texts_);
    }
    recorded_since_release_ = true;
    for (const std::string_view text : texts_) {
      r.pending += text;
      if (r.pending.size() >= kRelayThreshold && !relay(r, "idle")) return false;
    }
    return true;
  }

  void record_end(Recording& r) {
    // A character the output ended in the middle of is stored as what it is: invalid.
    const std::string rest = r.decoder.finish();
    if (!rest.empty()) {
      db::RuntimeDb* const db = store();
      if (!db) return;
      const StoreTurns::RecorderBatch turn(*shared_.turns);
      store_one(*db, r.session_id, rest);
      r.pending += rest;
    }
    relay(r, "completed");
  }

  // Relays the pending output and empties it; false when the store cannot be opened.
  bool relay(Recording& r, std::string_view status) {
    if (has_advisor(*shared_.advisor_links, r.session_id)) {
      db::RuntimeDb* const to = store();
      if (!to) return false;
      try {
        relay_to_advisors(*to, r.session_id, status, r.pending, *shared_.live_sessions, *shared_.advisor_links);
      } catch (const std::exception&) {
        // The relay reports nothing to us; an escaped error must not end the recording.
      }
    }
    r.pending.clear();
    return true;
  }

  // Opened at the first output: sessions that print nothing hold no connection.
  db::RuntimeDb* store() {
    if (!db_) {
      db_ = open_own_store(shared_.db_path);
      if (!db_) return nullptr;
      try {
        db_->limit_page_cache(kRecorderPageCacheKib);
      } catch (const std::exception&) {
        // The default cache only costs memory.
      }
    }
    return &*db_;
  }

  // A burst of output passes through the queues in chunks allocated on the readers' threads
  // and freed on ours; glibc keeps that memory in the readers' arenas. Handing it back, with
  // the page cache, once every session falls idle keeps an idle session's footprint at its
  // screen and scrollback.
  void release_freed_memory() {
    recorded_since_release_ = false;
    if (db_) db_->release_memory();
    ::malloc_trim(0);
  }

  std::optional<Clock::time_point> next_idle() const {
    std::optional<Clock::time_point> next;
    for (const auto& r : recordings_)
      if (r->idle_at && (!next || *r->idle_at < *next)) next = r->idle_at;
    return next;
  }

  Recorder::Shared& shared_;
  std::optional<db::RuntimeDb> db_;
  std::vector<std::unique_ptr<Recording>> recordings_;
  size_t ended_ = 0;  // recordings finished and not yet counted as ended
  bool recorded_since_release_ = false;
  std::vector<std::string> batch_;
  std::vector<std::string_view> texts_;
};

}  // namespace

Recorder::Recorder(std::filesystem::path db_path, std::shared_ptr<LiveSessions> live_sessions,
                   std::shared_ptr<AdvisorLinks> advisor_links, std::shared_ptr<StoreTurns> turns,
                   std::shared_ptr<RunningRecorders> recording)
    : shared_(std::make_shared<Shared>(std::move(db_path), std::move(live_sessions), std::move(advisor_links),
                                       std::move(turns), std::move(recording))) {}

const std::shared_ptr<OutputWakeup>& Recorder::wakeup() const { return shared_->wakeup; }

void Recorder::add(std::string session_id, OutputReceiver receiver) {
  shared_->recording->started();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->added.push_back(Shared::Added{std::move(session_id), std::move(receiver)});
    if (!shared_->running) {
      try {
        std::thread([shared = shared_] { RecorderThread(*shared).run(); }).detach();
      } catch (const std::system_error&) {
        shared_->added.pop_back();
        shared_->recording->ended();
        throw Error("failed to spawn thread");
      }
      shared_->running = true;
    }
  }
  shared_->wakeup->signal();
}

}  // namespace vimo::runtime::daemon
