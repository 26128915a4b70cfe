// Board: the Kanban lanes with their session cards, at most six lanes side by side.
#include <fmt/format.h>

#include <algorithm>

#include "tui/app/pages/pages.hpp"
#include "vimo/tui/model/panels.hpp"
#include "vimo/tui/toolkit/layout.hpp"

namespace vimo::cli::tui::app {

using namespace toolkit;

namespace {

// Draws the Kanban body: draw_board_page splits the area into equal columns, one per lane up to
// the cap below, and draw_lane fills each with a titled list of cards from card_item. Lanes past
// the cap are only counted, in a last column. The lanes share one scroll offset and one selected
// session, whose card is highlighted; the result tells whether that card was drawn whole.
constexpr size_t kShownLanes = 6;

std::optional<std::string> selected_session(const TuiApp& app) {
  const model::TuiState& s = app.state;
  // A row without a target gives an empty result too, and then no card is highlighted.
  if (s.selected < s.rows.size()) return s.rows[s.selected].target;
  return std::nullopt;
}

ListItem card_item(const model::BoardCard& card, bool compact, bool highlighted) {
  const Style title = highlighted ? Style::fg_of(Color::Cyan).with_bold() : Style::fg_of(Color::White);
  Span id(model::short_id(card.session_id), Style::fg_of(Color::DarkGray));
  Span status(card.status, Style::fg_of(Color::Yellow));
  if (compact) return ListItem(Line{id, Span(" "), status, Span(" "), Span(shown_title(card.title), title)});
  return ListItem(Text{Line{id, Span(" "), status}, Line(shown_title(card.title), title)});
}

// Draws one lane; true when the selected session's card is among the cards drawn whole.
bool draw_lane(Buffer& buf, const TuiApp& app, const model::BoardLane& lane, Rect area,
               const std::optional<std::string>& selected) {
  std::vector<const model::BoardCard*> cards;
  for (const model::BoardCard& c : lane.cards)
    if (app.settings.show_done_cards || !model::is_finished(c.status)) cards.push_back(&c);
  std::vector<ListItem> items;
  const Block block = titled(fmt::format("{}  {}", shown_title(lane.title), cards.size()));
  const Rect inner = block.inner(area);
  bool drawn = false;
  size_t rows = 0;
  if (cards.empty()) {
    items.emplace_back("empty", Style::fg_of(Color::DarkGray));
  } else {
    for (size_t i = app.scroll; i < cards.size(); ++i) {
      const bool highlighted = selected && cards[i]->session_id == *selected;
      items.push_back(card_item(*cards[i], app.settings.compact_board, highlighted));
      rows += items.back().height();
      // rows is the running height, so a card counts only if its last row fits: with two-row cards
      // and an inner height of 5, the second ends at row 4 and counts, the third would end at 6.
      drawn = drawn || (highlighted && rows <= inner.height && inner.width > 0);
    }
  }
  ListState state;
  List(std::move(items)).block(block).render(area, buf, state);
  return drawn;
}

}  // namespace

bool draw_board_page(Buffer& buf, const TuiApp& app, Rect area) {
  const auto& lanes = app.board_lanes;
  if (lanes.empty()) {
    Paragraph(Text{Line("No Kanban lanes yet.")}).block(titled("Smart Kanban")).wrap(Wrap{true}).render(area, buf);
    return false;
  }
  const size_t shown = std::min(lanes.size(), kShownLanes);
  // shown is at least 1, as the empty case has returned. The division rounds down: six lanes get
  // 16 percent each, 96 in sum.
  std::vector<Constraint> constraints(shown, Constraint::percentage(static_cast<uint16_t>(100 / shown)));
  if (lanes.size() > kShownLanes) constraints.push_back(Constraint::min(1));
  const auto cols = split(area, Direction::Horizontal, constraints);
  const auto selected = selected_session(app);
  bool drawn = false;
  // The call stands left of the || so that it runs for each shown lane; the other way round, lanes
  // after a hit would not be painted.
  for (size_t i = 0; i < shown; ++i) drawn = draw_lane(buf, app, lanes[i], cols[i], selected) || drawn;
  if (lanes.size() > kShownLanes) {
    Paragraph(Text{Line(fmt::format("+{} hidden lanes", lanes.size() - kShownLanes), Style::fg_of(Color::DarkGray))})
        .block(titled("More"))
        .render(cols[shown], buf);
  }
  return drawn;
}

}  // namespace vimo::cli::tui::app
