#include <algorithm>
#include <map>

#include "fault_points.hpp"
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
// jobs not yet run, in the order they would have been written, with the tasks that await them.
struct HeldOver {
  struct Told {
    std::function<void(Recorded)> tell;
    size_t from = 0, to = 0;  // its records in `held`
  };
  std::vector<Recorder::Shared::Kept> held;
  std::vector<Told> told;
};

// The writer leaves them alone from now on.
HeldOver take_held_records(Recorder::Shared& shared) {
  HeldOver over;
  size_t counted = 0;  // kept records counted as running until they are settled
  {
    std::unique_lock lock(shared.mutex);
    shared.spooling = true;
    shared.writes_idle.wait_for(lock, kWriteUnderWayLimit,
                                [&] { return !shared.job_running && !shared.kept_writing; });
    counted = shared.kept.size();
    for (Recorder::Shared::Kept& k : shared.kept) over.held.push_back(std::move(k));
    shared.kept.clear();
    for (auto it = shared.jobs.begin(); it != shared.jobs.end();) {
      if (it->kind == Job::Kind::Run) {
        ++it;
        continue;
      }
      if (it->kind == Job::Kind::Keep) counted += it->writes.size();
      const size_t from = over.held.size();
      for (StoreWrite& w : it->writes) over.held.push_back(Recorder::Shared::Kept{it->session_id, std::move(w)});
      if (it->recorded) over.told.push_back(HeldOver::Told{std::move(it->recorded), from, over.held.size()});
      it = shared.jobs.erase(it);
    }
  }
  for (; counted > 0; --counted) shared.recording->ended();
  return over;
}

// Spools what is not in the spool yet, while room can still be made; the rest is logged with
// what it was. Only then does a task awaiting its records hear how they were taken.
void spool_left_over(HeldRecordsSpool& spool, HeldOver& over) {
  std::vector<StoreWrite*> records;
  for (Recorder::Shared::Kept& k : over.held)
    if (!k.write.spooled) records.push_back(&k.write);
  spool.append(records);
  size_t spooled = 0;
  for (const Recorder::Shared::Kept& k : over.held) {
    if (k.write.spooled) {
      ++spooled;
      continue;
    }
    logging::record_lost(k.session_id, held_description(k.write.held),
                         k.write.held.is_null() ? "it cannot be kept for the next start"
                                                : "there is no room to keep it for the next start");
  }
  if (spooled > 0) logging::held_records_spooled(spool.file().native(), spooled);
  for (HeldOver::Told& t : over.told) {
    Recorded outcome{Recorded::Taken::Held, {}};
    for (size_t i = t.from; i < t.to; ++i)
      if (!over.held[i].write.spooled) {
        outcome = Recorded{Recorded::Taken::Unkept, over.held[i].write.no_room};
        break;
      }
    t.tell(std::move(outcome));
  }
}

}  // namespace

bool Recorder::has_kept_records() const {
  std::lock_guard lock(shared_->mutex);
  return !shared_->kept.empty() ||
         std::ranges::any_of(shared_->jobs, [](const Job& j) { return j.kind == Job::Kind::Keep; });
}

Recorder::Held Recorder::held() const {
  Held now;
  std::lock_guard lock(shared_->mutex);
  // Typed text is shown by nothing that reads this, and may be large: its form is left out.
  const auto shown = [](const json::Value& form) { return json::string_member(form, "write") != "chunk"; };
  for (const Recorder::Shared::Kept& k : shared_->kept) {
    const json::Value& form = k.write.held;
    if (form.is_null()) continue;
    now.records += form.is_array() ? form.size() : 1;
    if (!form.is_array()) {
      if (shown(form)) now.forms.push_back(form);
      continue;
    }
    json::Value kept_part = json::Value::array();
    for (const json::Value& one : form)
      if (shown(one)) kept_part.push_back(one);
    if (!kept_part.empty()) now.forms.push_back(std::move(kept_part));
  }
  if (now.records > 0) now.why = shared_->held_why;
  return now;
}

bool Recorder::store_all_before_exit(std::chrono::milliseconds no_progress_limit) {
  if (fault_points::at_stop_step) fault_points::at_stop_step("draining");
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
      if (fault_points::at_stop_step) fault_points::at_stop_step("spooling");
      HeldOver over = take_held_records(*shared_);
      spool_left_over(*shared_->spool, over);
      if (fault_points::at_stop_step) fault_points::at_stop_step("spooled");
      return false;
    }
  }
  shared_->spool->discard();
  return true;
}

}  // namespace vimo::runtime::daemon
