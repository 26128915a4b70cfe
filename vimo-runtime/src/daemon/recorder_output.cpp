#include <algorithm>

#include "advisor_relay.hpp"
#include "fault_points.hpp"
#include "heap.hpp"
#include "log_checkpoints.hpp"
#include "logging.hpp"
#include "recorder_jobs.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

namespace {

constexpr auto kHeldOutputLook = std::chrono::milliseconds(5);

// The chunks already waiting are stored in one transaction: one commit and one take of the
// write lock for the lot instead of one per chunk. Rows, cursors and order are those of
// storing them one by one. A request that writes waits for the batch under way, so a batch
// is kept short enough for that wait to stay within a few milliseconds.
constexpr size_t kMaxBatch = 4;

// Stores the texts in order and empties `texts`, adding each to `stored` (a chunk refused for
// good, such as by the foreign key of a deleted session's row, is dropped and still counts for
// the relay). A failure that can pass is rethrown with what was not stored left in `texts`.
void store_texts(db::RuntimeDb& db, const std::string& session_id, std::vector<std::string>& texts,
                 std::string& stored) {
  try {
    if (texts.size() == 1) {
      db.append_transcript(session_id, "stdout", texts.front());
    } else {
      db.append_transcripts(session_id, "stdout", std::vector<std::string_view>(texts.begin(), texts.end()));
    }
    for (const std::string& t : texts) stored += t;
    texts.clear();
    return;
  } catch (const db::sqlite::PassingError&) {
    throw;  // a rolled-back batch has stored nothing
  } catch (const std::exception&) {
    // One chunk refused for good must not keep the others out: each is tried alone.
  }
  size_t done = 0;
  try {
    for (; done < texts.size(); ++done) {
      try {
        db.append_transcript(session_id, "stdout", texts[done]);
      } catch (const db::sqlite::PassingError&) {
        throw;
      } catch (const std::exception&) {
      }
      stored += texts[done];
    }
  } catch (...) {
    texts.erase(texts.begin(), texts.begin() + ptrdiff_t(done));
    throw;
  }
  texts.clear();
}

}  // namespace

// One session's output on its way to the store.
struct Recording {
  Recording(std::string id, OutputReceiver r) : session_id(std::move(id)), receiver(std::move(r)) {}
  std::string session_id;
  OutputReceiver receiver;
  text::Utf8StreamDecoder decoder;
  std::vector<std::string> held;                     // taken and decoded, not yet stored; oldest first
  size_t held_read = 0;                              // the bytes read that `held` came from
  std::optional<RecorderClock::time_point> retry_at;  // while held after a failure that can pass
  bool output_ended = false;
  std::string pending;                               // output not yet relayed
  std::optional<RecorderClock::time_point> idle_at;  // when the session counts as paused, after output
};

OutputRecordings::OutputRecordings(Recorder::Shared& shared, size_t& ended) : shared_(shared), ended_(ended) {}

OutputRecordings::~OutputRecordings() = default;

void OutputRecordings::take_added() {
  std::lock_guard lock(shared_.mutex);
  for (Recorder::Shared::Added& a : shared_.added) {
    recordings_.push_back(std::make_unique<Recording>(std::move(a.session_id), std::move(a.receiver)));
  }
  shared_.added.clear();
}

bool OutputRecordings::record_waiting(const std::function<bool()>& between) {
  bool took = false;
  const RecorderClock::time_point now = RecorderClock::now();
  for (auto it = recordings_.begin(); it != recordings_.end();) {
    took = between() || took;
    if (!begin_batch()) return took;
    Recording& r = **it;
    bool goes_on = true;
    if (r.held.empty() && !r.output_ended) {
      switch (r.receiver.take_waiting(batch_, kMaxBatch)) {
        case OutputQueue::Wait::Chunk:
          took = true;
          r.idle_at = now + kRecorderIdleWait;
          hold_batch(r);
          break;
        case OutputQueue::Wait::TimedOut:
          if (r.idle_at && now >= *r.idle_at) {
            r.idle_at.reset();
            if (!r.pending.empty()) relay(r, "idle");
          }
          break;
        case OutputQueue::Wait::Closed: {
          r.output_ended = true;
          // A character the output ended in the middle of is stored as what it is: invalid.
          std::string rest = r.decoder.finish();
          if (!rest.empty()) r.held.push_back(std::move(rest));
          break;
        }
      }
    }
    if (!r.held.empty() && (!r.retry_at || now >= *r.retry_at)) took = store_held(r) || took;
    if (r.output_ended && r.held.empty()) {
      relay(r, "completed");
      goes_on = false;
    }
    end_batch();
    if (goes_on) {
      ++it;
    } else {
      forget(r);
      // The receiver goes with the recording, so the session's tap stops queueing.
      it = recordings_.erase(it);
      ++ended_;
    }
  }
  return took;
}

bool OutputRecordings::begin_batch() {
  std::lock_guard lock(shared_.mutex);
  if (shared_.output_held || log_full()) return false;
  shared_.batch_under_way = true;
  return true;
}

bool OutputRecordings::log_full() const { return shared_.log_length && shared_.log_length->full(); }

void OutputRecordings::end_batch() {
  {
    std::lock_guard lock(shared_.mutex);
    shared_.batch_under_way = false;
  }
  shared_.batch_ended.notify_all();
}

void OutputRecordings::forget(const Recording& r) {
  std::lock_guard lock(shared_.mutex);
  const auto found = shared_.recorded.find(r.session_id);
  if (found != shared_.recorded.end() && found->second == r.receiver.queue()) shared_.recorded.erase(found);
}

// The batch just taken joins what the session holds for the store.
void OutputRecordings::hold_batch(Recording& r) {
  for (std::string& chunk : batch_) {
    r.held_read += chunk.size();
    // A character split between two reads is held back and stored with the next chunk.
    r.decoder.decode(chunk);
    if (!chunk.empty()) r.held.push_back(std::move(chunk));
  }
  if (r.held.empty()) settle(r);
}

void OutputRecordings::settle(Recording& r) {
  r.receiver.settle(r.held_read);
  r.held_read = 0;
}

// True when the held output was stored.
bool OutputRecordings::store_held(Recording& r) {
  std::string stored;
  bool taken = true;
  try {
    if (fault_points::before_storing) fault_points::before_storing(r.held);
    store_texts(shared_.db, r.session_id, r.held, stored);
  } catch (const db::sqlite::PassingError& e) {
    if (!r.retry_at) logging::output_held(r.session_id, e.what());
    r.retry_at = RecorderClock::now() + kRecorderRetryPause;
    taken = false;
  }
  if (taken) {
    settle(r);
    if (r.retry_at) {
      logging::output_resumed(r.session_id);
      r.retry_at.reset();
    }
  }
  if (!stored.empty()) {
    recorded_since_release_ = true;
    r.pending += stored;
    if (r.pending.size() >= kRelayThreshold) relay(r, "idle");
  }
  return taken;
}

// Relays the pending output and empties it.
void OutputRecordings::relay(Recording& r, std::string_view status) {
  if (has_advisor(*shared_.advisor_links, r.session_id)) {
    try {
      relay_to_advisors(shared_.db, r.session_id, status, r.pending, *shared_.live_sessions, *shared_.advisor_links);
    } catch (const std::exception&) {
      // The relay reports nothing to us; an escaped error must not end the recording.
    }
  }
  r.pending.clear();
}

// A burst of output passes through the queues in chunks allocated on the readers' threads
// and freed on ours; glibc keeps that memory in the readers' arenas. Handing it back, with
// the page cache, once every session falls idle keeps an idle session's footprint at its
// screen and scrollback.
void OutputRecordings::release_memory_if_idle() {
  if (!recorded_since_release_) return;
  if (std::ranges::any_of(recordings_, [](const auto& r) { return r->idle_at.has_value(); })) return;
  recorded_since_release_ = false;
  shared_.db.release_memory();
  heap::trim();
}

void OutputRecordings::earliest_due(std::optional<RecorderClock::time_point>& next) const {
  const auto earlier = [&](const std::optional<RecorderClock::time_point>& t) {
    if (t && (!next || *t < *next)) next = t;
  };
  {
    // Output on hold is looked at again soon; the release also wakes the thread.
    std::lock_guard lock(shared_.mutex);
    if (shared_.output_held || log_full()) earlier(RecorderClock::now() + kHeldOutputLook);
  }
  for (const auto& r : recordings_) {
    earlier(r->idle_at);
    if (!r->held.empty()) earlier(r->retry_at);
  }
}

}  // namespace vimo::runtime::daemon
