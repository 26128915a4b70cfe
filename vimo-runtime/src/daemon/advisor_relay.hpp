#pragma once
// The advisor relay: reports of an executioner's output typed into its advisor's terminal.
#include <string>
#include <string_view>

#include "session_maps.hpp"
#include "vimo/runtime/db/runtime_db.hpp"

namespace vimo::runtime::daemon {

// True when the session has an advisor; the relay does nothing for the others.
bool has_advisor(AdvisorLinks& links, const std::string& executioner_id);

// Called by the recorder thread, with the recorder's own store connection, for a
// pause or a burst ("idle") and for the end of output ("completed").
void relay_to_advisors(db::RuntimeDb& db, const std::string& executioner_id, std::string_view status,
                       std::string_view output, LiveSessions& live_sessions, AdvisorLinks& advisor_links);

}  // namespace vimo::runtime::daemon
