// Work: the row list and the Inspector of the selected row.
#include <fmt/format.h>

#include "tui/app/pages/pages.hpp"
#include "vimo/tui/toolkit/layout.hpp"

namespace vimo::cli::tui::app {

using namespace toolkit;

namespace {

// Draws the shared row list on the left and, on the right, a plain text summary of the row at
// state.selected. An index past the rows, as with an empty list, gives a short notice instead.
std::string inspector_text(const TuiApp& app) {
  const model::TuiState& s = app.state;
  if (s.selected >= s.rows.size()) return "No selected row.";
  const model::TuiRow& r = s.rows[s.selected];
  // Project and target are optional in a row, so each has a fallback text.
  return fmt::format("{}\n\nType: {}\nStatus: {}\n\nProject: {}\nTarget: {}", r.title, model::row_kind_label(r.kind), r.status,
                     r.project.value_or("No project"), r.target.value_or("none"));
}

}  // namespace

void draw_work_page(Buffer& buf, const TuiApp& app, Rect area) {
  const auto cols = split(area, Direction::Horizontal, {Constraint::percentage(58), Constraint::percentage(42)});
  draw_rows(buf, app, cols[0]);
  Paragraph(Text::raw(inspector_text(app))).block(titled("Inspector")).wrap(Wrap{true}).render(cols[1], buf);
}

}  // namespace vimo::cli::tui::app
