#pragma once
// What the daemon answered, as its reads show it: the store's rows and events with the
// records held for the store (answered, not yet stored) on top, in the order the store is to
// take them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/runtime/db/records.hpp"

namespace vimo::runtime::daemon {

class RuntimeState;

// Every session, as session.list shows it.
std::vector<db::SessionRecord> shown_sessions(RuntimeState& state);
// One session; nullopt when there is none or its held deletion takes it.
std::optional<db::SessionRecord> shown_session(RuntimeState& state, const std::string& id);
// The newest `limit` events, oldest first, in JSON form: the stored ones, then the held ones
// (no id yet, "held" true).
json::Value shown_events(RuntimeState& state, int64_t limit);

// The records held for the store and why it refuses them, for runtime.status; null when none is.
json::Value held_records_status(RuntimeState& state);

// Start-up: the records of the spool the start could not apply are this daemon's to store,
// before any of its own, and to show meanwhile.
void keep_unapplied_records(RuntimeState& state);

// The rows the store says are alive and no held record has ended or deleted.
std::vector<db::LiveSessionRow> rows_left_live(RuntimeState& state);

}  // namespace vimo::runtime::daemon
