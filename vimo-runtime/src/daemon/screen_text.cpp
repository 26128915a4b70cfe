#include "screen_text.hpp"

#include "vimo/text.hpp"

namespace vimo::runtime::daemon {

namespace {

bool is_scalar_value(uint32_t ch) { return ch <= 0x10FFFF && !(ch >= 0xD800 && ch <= 0xDFFF); }

std::string cells_to_line(const core::grid::Cell* begin, const core::grid::Cell* end) {
  std::string line;
  for (const auto* cell = begin; cell != end; ++cell) {
    // The right half of a wide character holds 0: the character itself already stands for
    // both columns, and a NUL would survive the trailing trim.
    if (cell->ch == 0) continue;
    text::append_utf8(line, is_scalar_value(cell->ch) ? char32_t(cell->ch) : U' ');
  }
  return std::string(text::trim_end(line));
}

}  // namespace

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

std::vector<std::string> grid_text_lines(uint16_t cols, const std::vector<core::grid::Cell>& cells) {
  std::vector<std::string> lines;
  if (cols == 0) return lines;
  for (size_t start = 0; start < cells.size(); start += cols) {
    const size_t end = std::min(cells.size(), start + cols);
    lines.push_back(cells_to_line(cells.data() + start, cells.data() + end));
  }
  return lines;
}

std::string live_screen_text(const core::session::Session& session) {
  session.with_grid([](core::grid::Grid& grid) { grid.capture_viewport_frame(); });
  uint16_t scrollback_cols = 0;
  const auto scrollback = session.with_grid([&](const core::grid::Grid& grid) {
    scrollback_cols = grid.cols;
    return grid.scrollback_snapshot(0, kScreenScrollbackLines);
  });
  std::vector<std::string> lines = grid_text_lines(scrollback_cols, scrollback);
  const core::session::GridSnapshot screen = session.snapshot_full();
  for (auto& line : grid_text_lines(screen.cols, screen.cells)) lines.push_back(std::move(line));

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
