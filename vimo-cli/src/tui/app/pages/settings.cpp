// Settings: the UI settings list beside the runtime status summary.
#include <algorithm>

#include "tui/app/pages/pages.hpp"
#include "vimo/tui/app/commands.hpp"
#include "vimo/tui/toolkit/layout.hpp"

namespace vimo::cli::tui::app {

using namespace toolkit;

// Draws the settings list, whose lines come ready from settings_rows, beside the runtime text kept
// in the app record. Nothing is changed or requested here.
void draw_settings_page(Buffer& buf, const TuiApp& app, Rect area) {
  const auto cols = split(area, Direction::Horizontal, {Constraint::percentage(48), Constraint::percentage(52)});
  std::vector<ListItem> items;
  for (Line& l : settings_rows(app)) items.emplace_back(std::move(l));
  ListState state;
  // The index is held to the last row, the same bound cycle_setting uses, so the highlighted row
  // is the one stepped.
  if (!items.empty()) state.selected = std::min(app.settings_selected, kSettingsRowCount - 1);
  List(std::move(items))
      .block(titled("Settings"))
      .highlight_style(list_highlight())
      .highlight_symbol(std::string(kHighlightSymbol))
      .render(cols[0], buf, state);
  Paragraph(Text::raw(app.runtime_text)).block(titled("Runtime")).wrap(Wrap{false}).render(cols[1], buf);
}

}  // namespace vimo::cli::tui::app
