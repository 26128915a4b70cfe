/*
 * Turns a session's status text into one of five board lanes by normalising it and searching a
 * fixed table.
 */
#include "kanban_lane.hpp"

#include <array>
#include <utility>

#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

namespace {

// Names must be written in normalised form or they never match. The size must equal the number of
// rows: spare empty pairs would match an empty status.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kLanes{{
    {"done", "done"},
    {"stopped", "done"},
    {"killed", "done"},
    {"exited", "done"},
    {"ready", "queued"},
    {"queued", "queued"},
    {"pending", "queued"},
    {"drafted", "queued"},
    {"planning", "queued"},
    {"running", "running"},
    {"dispatching", "running"},
    {"needsinput", "needs-input"},
    {"awaitingreview", "needs-input"},
    {"awaitingresponse", "needs-input"},
}};

}  // namespace

std::string lane_for_status(std::string_view status) {
  std::string compact;
  // "Awaiting Review" and "awaiting_review" both become "awaitingreview".
  for (const char c : status)
    if (c != ' ' && c != '_') compact += c;
  const std::string normalised = text::ascii_lower(compact);
  for (const auto& [name, lane] : kLanes)
    if (name == normalised) return std::string(lane);
  return "waiting";
}

}  // namespace vimo::runtime::daemon
