/*
 * Answers the daemon's reads by laying the records still held for the store over what the store
 * returns. The session and event reads first take the held records, then query the database, then
 * merge the two: session rows are edited or erased, events are appended, and live rows are
 * filtered. Records are applied in the order the recorder lists them, so that a later one
 * overrides an earlier one. At start-up keep_unapplied_records gives the recorder what the last
 * run left in its file, and from then on these reads can show it.
 */
#include "held_view.hpp"

#include <algorithm>
#include <set>

#include "held_records.hpp"
#include "recorder.hpp"
#include "logging.hpp"
#include "state.hpp"
#include "vimo/text.hpp"
#include "vimo/timefmt.hpp"

namespace vimo::runtime::daemon {

namespace {

// The held records, read back from their forms; a form is written by this daemon, so each reads.
std::vector<HeldRecord> held_records(RuntimeState& state) {
  std::vector<HeldRecord> records;
  for (const json::Value& form : state.recorder().held().forms) {
    try {
      // One form can yield several records. A form that cannot be read throws out of read_held
      // before the first push, so it adds nothing and the loop goes on with the next form.
      for (HeldRecord& r : read_held(form)) records.push_back(std::move(r));
    } catch (const std::exception&) {
      // Not a record: nothing to show of it.
    }
  }
  return records;
}

// Applies one held record to the rows. A session without a row is skipped, so a status that
// follows a held deletion cannot bring the session back. Event records change no row.
void put_on(std::vector<db::SessionRecord>& rows, const HeldRecord& r) {
  const auto row = std::ranges::find(rows, r.session_id, &db::SessionRecord::id);
  if (row == rows.end()) return;
  if (r.kind == HeldRecord::Kind::Deletion) {
    rows.erase(row);
  } else if (r.kind == HeldRecord::Kind::Status) {
    row->status = r.status;
    row->exit_code = r.exit_code;
    if (r.at) row->updated_at = timefmt::rfc3339_utc(*r.at);
  }
}

// Taken before the store is read: a record that leaves them meanwhile is in the store by then.
template <typename Read>
auto with_held(RuntimeState& state, Read read) {
  std::vector<HeldRecord> held = held_records(state);
  // A record stored between the two steps turns up in both results. Applying a status or deletion
  // again gives the same rows, but events would be doubled, so shown_events looks for them.
  return std::make_pair(state.with_db(read), std::move(held));
}

}  // namespace

std::vector<db::SessionRecord> shown_sessions(RuntimeState& state) {
  auto [rows, held] = with_held(state, [](db::RuntimeDb& db) { return db.list_sessions(); });
  for (const HeldRecord& r : held) put_on(rows, r);
  return rows;
}

std::optional<db::SessionRecord> shown_session(RuntimeState& state, const std::string& id) {
  auto [row, held] = with_held(state, [&](db::RuntimeDb& db) { return db.get_session(id); });
  if (!row) return std::nullopt;
  // A list of one row lets put_on erase it; an empty list afterwards means that a held deletion
  // took the session.
  std::vector<db::SessionRecord> rows{std::move(*row)};
  for (const HeldRecord& r : held) put_on(rows, r);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

json::Value shown_events(RuntimeState& state, int64_t limit) {
  auto [events, held] = with_held(state, [&](db::RuntimeDb& db) { return db.list_events(limit); });
  json::Value list = json::Value::array();
  // One stored while the store was read is there already.
  const auto stored = [&](const HeldRecord& r, const std::string& at) {
    // A held event has no id to compare, so kind, subject, time and message together identify it.
    return std::ranges::any_of(events, [&](const db::EventRecord& e) {
      return e.kind == r.event_kind && e.subject_id == r.session_id && e.created_at == at && e.message == r.message;
    });
  };
  std::vector<json::Value> shown_held;
  for (const HeldRecord& r : held) {
    // Without a time there is nothing to match against the stored events or to show as created_at.
    if (r.kind != HeldRecord::Kind::Event || !r.at) continue;
    const std::string at = timefmt::rfc3339_utc(*r.at);
    if (stored(r, at)) continue;
    db::EventRecord e;
    e.kind = r.event_kind;
    e.subject_id = r.session_id;
    e.message = r.message;
    e.payload = r.payload;
    e.created_at = at;
    json::Value shown = e.to_json();
    shown["id"] = nullptr;
    shown["held"] = true;
    shown_held.push_back(std::move(shown));
  }
  // The limit covers both lists, and held events take their places first. With limit 5, ten stored
  // and two held, stored_kept is 3: stored events 7 to 9 come first, then both held ones. With
  // seven held, from_held is 2 and no stored event fits. A negative limit keeps nothing.
  const size_t keep = size_t(std::max<int64_t>(limit, 0));
  const size_t from_held = shown_held.size() > keep ? shown_held.size() - keep : 0;
  // At most `keep` held events are counted here, so the unsigned subtraction cannot wrap.
  const size_t stored_kept = std::min(events.size(), keep - (shown_held.size() - from_held));
  for (size_t i = events.size() - stored_kept; i < events.size(); ++i) list.push_back(events[i].to_json());
  for (size_t i = from_held; i < shown_held.size(); ++i) list.push_back(std::move(shown_held[i]));
  return list;
}

json::Value held_records_status(RuntimeState& state) {
  const Recorder::Held held = state.recorder().held();
  if (held.records == 0) return nullptr;
  return json::Value{{"reason", held.why}, {"records", held.records}};
}

void keep_unapplied_records(RuntimeState& state) {
  const std::filesystem::path file = held_records_file(state.paths().profile_root);
  try {
    // The file is read inside with_db and handed over after it. An exception from either step is
    // logged and goes no further, so start-up continues.
    UnappliedRecords unapplied = state.with_db([&](db::RuntimeDb& db) { return read_unapplied(db, file); });
    state.recorder().keep_unapplied(std::move(unapplied));
  } catch (const std::exception& e) {
    // Left for the next start, which reports what it finds.
    logging::held_records_unread(text::lossy_utf8(file.native()), e.what());
  }
}

std::vector<db::LiveSessionRow> rows_left_live(RuntimeState& state) {
  auto [rows, held] = with_held(state, [](db::RuntimeDb& db) { return db.live_sessions(); });
  std::set<std::string> ended;
  for (const HeldRecord& r : held) {
    // Other statuses than these two count as ended, and a later live status does not take the id
    // out of `ended` again.
    const bool live = r.kind == HeldRecord::Kind::Status && (r.status == "running" || r.status == "waiting");
    if (live) {
      // The mark that the program ran, held.
      const auto row = std::ranges::find(rows, r.session_id, &db::LiveSessionRow::id);
      if (row != rows.end() && r.at) row->updated_at = timefmt::rfc3339_utc(*r.at);
    } else if (r.kind == HeldRecord::Kind::Status || r.kind == HeldRecord::Kind::Deletion) {
      ended.insert(r.session_id);
    }
  }
  std::erase_if(rows, [&](const db::LiveSessionRow& row) { return ended.count(row.id) != 0; });
  return rows;
}

}  // namespace vimo::runtime::daemon
