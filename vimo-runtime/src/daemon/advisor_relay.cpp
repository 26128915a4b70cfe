// The advisor relay, run on executioner recorder threads. It takes the advisor links, the live
// sessions and an advisor's writer one at a time, never two together.
#include "vimo/runtime/daemon/advisor_relay.hpp"

#include <memory>
#include <optional>

#include "relay_report.hpp"

namespace vimo::runtime::daemon {

namespace {

bool has_link(AdvisorLinks& links, const std::string& executioner_id) {
  std::lock_guard lock(links.mutex);
  return links.links.contains(executioner_id);
}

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

std::shared_ptr<core::session::Session> live_session(LiveSessions& live, const std::string& id) {
  std::lock_guard lock(live.mutex);
  const auto it = live.sessions.find(id);
  return it == live.sessions.end() ? nullptr : it->second;
}

}  // namespace

void relay_to_advisors(db::RuntimeDb& db, const std::string& executioner_id, std::string_view status,
                       std::string_view output, LiveSessions& live_sessions, AdvisorLinks& advisor_links) {
  // Most sessions have no advisor: skip building their reports.
  if (!has_link(advisor_links, executioner_id)) return;
  const std::string report = relay_report(executioner_id, status, output);
  const auto advisor_id = accept_report(advisor_links, executioner_id, report);
  if (!advisor_id) return;
  const auto advisor = live_session(live_sessions, *advisor_id);
  if (!advisor) return;
  try {
    advisor->write_all(report + "\n");
  } catch (const std::exception&) {
    return;
  }
  try {
    db.append_transcript(*advisor_id, "advisor-relay", report);
  } catch (const std::exception&) {
  }
  try {
    db.append_event("advisor.relayed", executioner_id, "executioner output relayed to advisor",
                    nlohmann::json{{"advisor_id", *advisor_id}, {"chars", report.size()}, {"status", status}});
  } catch (const std::exception&) {
  }
}

}  // namespace vimo::runtime::daemon
