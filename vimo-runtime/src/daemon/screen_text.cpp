#include "screen_text.hpp"

#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

namespace {

std::string cells_to_line(const core::grid::Cell* begin, const core::grid::Cell* end,
                          const core::grid::ClusterChars& clusters) {
  std::string line;
  for (const auto* cell = begin; cell != end; ++cell) core::grid::append_cell_text(line, *cell, clusters);
  return std::string(text::trim_end(line));
}

}  // namespace

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

std::vector<std::string> grid_text_lines(uint16_t cols, const std::vector<core::grid::Cell>& cells,
                                         const core::grid::ClusterChars& clusters) {
  std::vector<std::string> lines;
  if (cols == 0) return lines;
  for (size_t start = 0; start < cells.size(); start += cols) {
    const size_t end = std::min(cells.size(), start + cols);
    lines.push_back(cells_to_line(cells.data() + start, cells.data() + end, clusters));
  }
  return lines;
}

std::string live_screen_text(const core::session::Session& session) {
  session.with_grid([](core::grid::Grid& grid) { grid.capture_viewport_frame(); });
  uint16_t scrollback_cols = 0;
  core::grid::ClusterChars scrollback_clusters;
  const auto scrollback = session.with_grid([&](const core::grid::Grid& grid) {
    scrollback_cols = grid.cols;
    auto cells = grid.scrollback_snapshot(0, kScreenScrollbackLines);
    scrollback_clusters = grid.clusters_in(cells);
    return cells;
  });
  std::vector<std::string> lines = grid_text_lines(scrollback_cols, scrollback, scrollback_clusters);
  const core::session::GridSnapshot screen = session.snapshot_full();
  for (auto& line : grid_text_lines(screen.cols, screen.cells, screen.clusters)) lines.push_back(std::move(line));

  size_t first = 0;
  size_t last = lines.size();
  while (first < last && is_blank(lines[first])) ++first;
  while (last > first && is_blank(lines[last - 1])) --last;
  std::string text;
  for (size_t i = first; i < last; ++i) {
    if (i > first) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace vimo::runtime::daemon
