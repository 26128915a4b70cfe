#include <algorithm>
#include <map>

#include "held_records.hpp"
#include "logging.hpp"
#include "recorder_jobs.hpp"

namespace vimo::runtime::daemon {

namespace {

using Job = Recorder::Shared::Job;

// A write of the store's under way when the drain gives up ends within the store's busy
// time-out; this is a bound far from it.
constexpr auto kWriteUnderWayLimit = std::chrono::seconds(30);

// What the store still refuses, taken from the writer: the kept records and the records of
// jobs not yet run, in the order they would have been written. The writer leaves them alone
// from now on; a task awaiting its records hears they are held (unkept, without room).
std::vector<Recorder::Shared::Kept> take_held_records(Recorder::Shared& shared) {
  std::vector<Recorder::Shared::Kept> held;
  std::vector<std::pair<std::function<void(Recorded)>, Recorded>> told;
  size_t counted = 0;  // kept records counted as running until they are settled
  {
    std::unique_lock lock(shared.mutex);
    shared.spooling = true;
    shared.writes_idle.wait_for(lock, kWriteUnderWayLimit,
                                [&] { return !shared.job_running && !shared.kept_writing; });
    counted = shared.kept.size();
    for (Recorder::Shared::Kept& k : shared.kept) held.push_back(std::move(k));
    shared.kept.clear();
    for (auto it = shared.jobs.begin(); it != shared.jobs.end();) {
      if (it->kind == Job::Kind::Run) {
        ++it;
        continue;
      }
      if (it->kind == Job::Kind::Keep) counted += it->writes.size();
      Recorded outcome{Recorded::Taken::Held, {}};
      for (const StoreWrite& w : it->writes)
        if (w.room != StoreWrite::Room::Made) outcome = Recorded{Recorded::Taken::Unkept, w.no_room};
      for (StoreWrite& w : it->writes) held.push_back(Recorder::Shared::Kept{it->session_id, std::move(w)});
      if (it->recorded) told.emplace_back(std::move(it->recorded), std::move(outcome));
      it = shared.jobs.erase(it);
    }
  }
  for (; counted > 0; --counted) shared.recording->ended();
  for (auto& [tell, outcome] : told) tell(std::move(outcome));
  return held;
}

// Spools what can be: every record with room, and those without while room can still be
// made; the rest is logged with what it was.
void spool_left_over(HeldRecordsSpool& spool, const std::vector<Recorder::Shared::Kept>& held) {
  if (held.empty()) {
    spool.discard();
    return;
  }
  std::vector<const StoreWrite*> records;
  for (const Recorder::Shared::Kept& k : held) records.push_back(&k.write);
  std::vector<size_t> left_out;
  try {
    left_out = spool.write(records);
  } catch (const std::exception& e) {
    for (const Recorder::Shared::Kept& k : held) logging::record_lost(k.session_id, held_description(k.write.held), e.what());
    return;
  }
  for (const size_t i : left_out) {
    const Recorder::Shared::Kept& k = held[i];
    logging::record_lost(k.session_id, held_description(k.write.held),
                         k.write.held.is_null() ? "it cannot be kept for the next start"
                                                : "there is no room to keep it for the next start");
  }
  if (left_out.size() < held.size()) logging::held_records_spooled(spool.file().native(), held.size() - left_out.size());
}

}  // namespace

bool Recorder::has_kept_records() const {
  std::lock_guard lock(shared_->mutex);
  return !shared_->kept.empty() ||
         std::ranges::any_of(shared_->jobs, [](const Job& j) { return j.kind == Job::Kind::Keep; });
}

bool Recorder::store_all_before_exit(std::chrono::milliseconds no_progress_limit) {
  // Progress is storing what was read before now: output that arrives later (a program that
  // escaped the stop and keeps its terminal open) cannot hold the stop up for ever.
  struct Mark {
    std::shared_ptr<OutputQueue> queue;
    uint64_t read;
  };
  std::vector<Mark> marks;
  {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [id, queue] : shared_->recorded) marks.push_back(Mark{queue, queue->pushed_bytes()});
  }
  const auto progress = [&] {
    uint64_t total = shared_->kept_settled.load();
    for (const Mark& m : marks) total += std::min(m.queue->settled_bytes(), m.read);
    return total;
  };
  constexpr auto kLook = std::chrono::milliseconds(50);
  uint64_t last = progress();
  auto last_change = RecorderClock::now();
  while (!shared_->recording->wait_all(kLook)) {
    if (const uint64_t now = progress(); now != last) {
      last = now;
      last_change = RecorderClock::now();
    } else if (RecorderClock::now() - last_change >= no_progress_limit) {
      {
        std::lock_guard lock(shared_->mutex);
        for (const auto& [id, queue] : shared_->recorded)
          if (const uint64_t left = queue->pushed_bytes() - queue->settled_bytes(); left > 0)
            logging::output_lost(id, left);
      }
      spool_left_over(*shared_->spool, take_held_records(*shared_));
      return false;
    }
  }
  shared_->spool->discard();
  return true;
}

}  // namespace vimo::runtime::daemon
