#pragma once
// Session target resolution: from the text a person or agent types (a full id, an id prefix, a
// board position such as "[1, 2]", a word of the title) to exactly one session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vimo::runtime::daemon {

// What resolution needs of a stored session.
struct TargetCandidate {
  std::string id;
  std::string title;
  std::optional<int64_t> grid_row;
  std::optional<int64_t> grid_col;
  bool live = false;  // in the daemon's live-session map
};

// The (row, column) a target names: "1,2", "1:2", "[ 01 , +2 ]" ...; nullopt when it names none.
std::optional<std::pair<int64_t, int64_t>> parse_grid_target(std::string_view target);

// The id begins with the target (byte for byte), or the lower-cased title contains the
// lower-cased target (full Unicode lower-case mapping).
bool session_matches(const TargetCandidate& session, std::string_view target);

// Sessions in store list order (newest first). Exact id first, over all sessions; then grid
// position, first in list order; then an exact title (byte for byte) that one live session
// holds, or else one stored session alone, unless another session's id begins with the target
// (then both are named as matching); then session_matches, which must hold for exactly one.
// Throws vimo::Error "no session matches \"t\"" or "multiple sessions match \"t\" (titled
// \"a\", \"b\"); use a longer id", naming at most five of the matched sessions' titles.
std::string resolve_target(const std::vector<TargetCandidate>& sessions, std::string_view target);

}  // namespace vimo::runtime::daemon
