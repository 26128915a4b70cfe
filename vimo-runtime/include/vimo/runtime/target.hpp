#pragma once
// Session target resolution: from the text a person or agent types (a full id, an id prefix, a
// board position such as "[1, 2]", a word of the title) to exactly one session. A pure function
// over the sessions' rows, so that every back end that names sessions (the daemon's store, the
// desktop application's registry) resolves a target alike and says the same when it cannot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vimo::runtime {

// What resolution needs of a session.
struct TargetCandidate {
  std::string id;
  std::string title;
  std::optional<int64_t> grid_row;
  std::optional<int64_t> grid_col;
  bool live = false;  // its program runs
};

// The (row, column) a target names: "1,2", "1:2", "[ 01 , +2 ]" ...; nullopt when it names none.
std::optional<std::pair<int64_t, int64_t>> parse_grid_target(std::string_view target);

// The id begins with the target (byte for byte), or the lower-cased title contains the
// lower-cased target (full Unicode lower-case mapping). A target that ends in "..." (an id as
// a session table shows it, cut) also names the ids that begin with what comes before the dots.
bool session_matches(const TargetCandidate& session, std::string_view target);

// Sessions newest first. The target is trimmed of white space first. Exact id first, over all
// sessions; then grid position, first in list order; then an exact title (byte for byte) that
// one live session holds, or else one session alone, unless another session's id begins with
// the target (then both are named as matching); then session_matches, which must hold for
// exactly one. Throws vimo::Error "no session matches \"t\"" or "multiple sessions match \"t\"
// (titled \"a\", \"b\"); use a longer id", naming at most five of the matched sessions' titles.
std::string resolve_target(const std::vector<TargetCandidate>& sessions, std::string_view target);

}  // namespace vimo::runtime
