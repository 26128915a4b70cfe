// Projects: the profile's projects and the selected one's sessions.
#include <algorithm>

#include "tui/app/pages/pages.hpp"
#include "vimo/tui/toolkit/layout.hpp"

namespace vimo::cli::tui::app {

using namespace toolkit;

namespace {

// Draws two columns from the same record: a list of projects with a mark on the active one, and
// the details of the project at project_selected. The sessions under the details are not fetched
// here; project_detail filters the rows already held in app.state. Selected and active are
// separate: one is a list index, the other a root path, and they may name different projects.
void draw_project_list(Buffer& buf, const TuiApp& app, Rect area) {
  ListState state;
  std::vector<ListItem> items;
  if (app.projects.empty()) {
    items.emplace_back("No projects in this profile.");
  } else {
    // Done only for a non-empty list, since size() - 1 on an empty one would wrap to a huge index.
    state.selected = std::min(app.projects.size() - 1, app.project_selected);
    for (const model::ProjectEntry& p : app.projects) {
      const bool active = app.active_project_root && *app.active_project_root == p.root;
      items.emplace_back(Text{Line{Span(active ? "*" : " ", Style::fg_of(Color::Cyan)), Span(" "),
                                   Span(p.name, Style::fg_of(Color::White))},
                              Line{Span(model::short_id(p.id), Style::fg_of(Color::DarkGray)), Span(" "),
                                   Span(p.root, Style::fg_of(Color::DarkGray))}});
    }
  }
  List(std::move(items))
      .block(titled("Projects"))
      .highlight_style(list_highlight())
      .highlight_symbol(std::string(kHighlightSymbol))
      .render(area, buf, state);
}

Text project_detail(const TuiApp& app) {
  // Also covers an empty project list, as 0 >= 0 holds.
  if (app.project_selected >= app.projects.size()) return Text{Line("No selected project.")};
  const model::ProjectEntry& p = app.projects[app.project_selected];
  const Style gray = Style::fg_of(Color::DarkGray);
  Text t{Line(p.name, Style::fg_of(Color::White).with_bold()), Line{Span("id: ", gray), Span(p.id)},
         Line{Span("root: ", gray), Span(p.root)}, Line(""), Line("Tasks", Style::fg_of(Color::Cyan))};
  // Five lines stand before the tasks; if the count is still the same after the loop, no row
  // matched and the placeholder goes in.
  const size_t header = t.lines.size();
  for (const model::TuiRow& r : app.state.rows) {
    // Rows are tied to a project by its root path, not its id; rows without a project are skipped.
    if (!r.project || *r.project != p.root) continue;
    t.lines.push_back(Line{Span(r.target ? model::short_id(*r.target) : "-", gray), Span(" "),
                           Span(r.status, Style::fg_of(Color::Yellow)), Span(" "),
                           Span(shown_title(r.title), Style::fg_of(Color::White))});
  }
  if (t.lines.size() == header) t.lines.emplace_back("No sessions for this project.", gray);
  return t;
}

}  // namespace

void draw_projects_page(Buffer& buf, const TuiApp& app, Rect area) {
  const auto cols = split(area, Direction::Horizontal, {Constraint::percentage(36), Constraint::percentage(64)});
  draw_project_list(buf, app, cols[0]);
  Paragraph(project_detail(app)).block(titled("Project Detail")).wrap(Wrap{false}).render(cols[1], buf);
}

}  // namespace vimo::cli::tui::app
