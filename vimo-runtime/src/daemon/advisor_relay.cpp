// The advisor relay, run on the recorder thread. It takes the advisor links, the live
// sessions and an advisor's writer one at a time, never two together. The recorder never waits
// long on an advisor: a report that cannot be typed within a short bound is dropped.
#include "advisor_relay.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <optional>

#include "logging.hpp"
#include "relay_report.hpp"
#include "vimo/json.hpp"

namespace vimo::runtime::daemon {

namespace {

// The advisor the report goes to; nullopt when there is no link or the same report was the
// last one accepted. The report counts as relayed from here on, delivered or not.
std::optional<std::string> accept_report(AdvisorLinks& links, const std::string& executioner_id,
                                         const std::string& report) {
  std::lock_guard lock(links.mutex);
  const auto it = links.links.find(executioner_id);
  if (it == links.links.end() || it->second.last_relayed == report) return std::nullopt;
  it->second.last_relayed = report;
  return it->second.advisor_id;
}

// The time a report may take to reach the advisor's terminal, waiting for its writer included.
constexpr auto kReportWriteLimit = std::chrono::milliseconds(100);

// The bound for the next report: none at all while the advisor has not taken the last one.
std::chrono::milliseconds write_limit(AdvisorLinks& links, const std::string& executioner_id) {
  std::lock_guard lock(links.mutex);
  const auto it = links.links.find(executioner_id);
  return it != links.links.end() && it->second.stalled ? std::chrono::milliseconds(0) : kReportWriteLimit;
}

// Records whether the report went through; true when the link has just stalled.
bool note_delivery(AdvisorLinks& links, const std::string& executioner_id, const std::string& advisor_id,
                   bool delivered) {
  std::lock_guard lock(links.mutex);
  const auto it = links.links.find(executioner_id);
  if (it == links.links.end() || it->second.advisor_id != advisor_id) return false;
  const bool was_stalled = std::exchange(it->second.stalled, !delivered);
  return !delivered && !was_stalled;
}

std::shared_ptr<core::session::Session> live_session(LiveSessions& live, const std::string& id) {
  std::lock_guard lock(live.mutex);
  const auto it = live.sessions.find(id);
  return it == live.sessions.end() ? nullptr : it->second;
}

}  // namespace

bool has_advisor(AdvisorLinks& links, const std::string& executioner_id) {
  std::lock_guard lock(links.mutex);
  return links.links.contains(executioner_id);
}

void relay_to_advisors(db::RuntimeDb& db, const std::string& executioner_id, std::string_view status,
                       std::string_view output, LiveSessions& live_sessions, AdvisorLinks& advisor_links) {
  // Most sessions have no advisor: skip building their reports.
  if (!has_advisor(advisor_links, executioner_id)) return;
  const std::string report = relay_report(executioner_id, status, output);
  const auto advisor_id = accept_report(advisor_links, executioner_id, report);
  if (!advisor_id) return;
  const auto advisor = live_session(live_sessions, *advisor_id);
  if (!advisor) return;
  const auto limit = write_limit(advisor_links, executioner_id);
  try {
    advisor->write_all_within(report + "\n", limit);
  } catch (const std::exception&) {
    if (note_delivery(advisor_links, executioner_id, *advisor_id, false))
      logging::relay_dropped(executioner_id, *advisor_id);
    return;
  }
  note_delivery(advisor_links, executioner_id, *advisor_id, true);
  try {
    db.append_transcript(*advisor_id, "advisor-relay", report);
  } catch (const std::exception&) {
  }
  try {
    db.append_event("advisor.relayed", executioner_id, "executioner output relayed to advisor",
                    json::Value{{"advisor_id", *advisor_id}, {"chars", report.size()}, {"status", status}});
  } catch (const std::exception&) {
  }
}

}  // namespace vimo::runtime::daemon
