// Mux: the row list beside the followed session's transcript.
#include "tui/app/pages/pages.hpp"
#include "vimo/tui/toolkit/layout.hpp"

namespace vimo::cli::tui::app {

using namespace toolkit;

void draw_mux_page(Buffer& buf, const TuiApp& app, Rect area, DrawCache& cache) {
  const auto cols = split(area, Direction::Horizontal, {Constraint::percentage(34), Constraint::percentage(66)});
  draw_rows(buf, app, cols[0]);
  // Following asks for the furthest offset; the pane stops at its bottom.
  const bool following = app.settings.follow_transcript && app.follow;
  cache.shown_offset = draw_text_pane(buf, "Selected transcript", app.transcript, cols[1], following ? kMaxScroll : app.scroll,
                 cache.transcript);
}

}  // namespace vimo::cli::tui::app
