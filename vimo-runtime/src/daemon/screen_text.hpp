#pragma once
// The visible text of a session's terminal: grid cells to lines, and a live session's
// scrollback and screen as one text.
#include <cstdint>
#include <string>
#include <vector>

#include "vimo/core/grid.hpp"
#include "vimo/core/session.hpp"

namespace vimo::runtime::daemon {

inline constexpr size_t kScreenScrollbackLines = 200;

// One line per run of `cols` cells (the last run may be shorter), trailing white space removed;
// `clusters` holds the characters of the clusters the cells name.
std::vector<std::string> grid_text_lines(uint16_t cols, const std::vector<core::grid::Cell>& cells,
                                         const core::grid::ClusterChars& clusters);

// The newest scrollback lines, then the screen, without blank lines at either end, joined by
// "\n". Captures a viewport frame first, as every screen read does.
std::string live_screen_text(const core::session::Session& session);

bool is_blank(std::string_view text);

}  // namespace vimo::runtime::daemon
