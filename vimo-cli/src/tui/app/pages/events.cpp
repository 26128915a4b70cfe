// Events: the timeline of the daemon's events.
#include "tui/app/pages/pages.hpp"

namespace vimo::cli::tui::app {

void draw_events_page(toolkit::Buffer& buf, const TuiApp& app, toolkit::Rect area, DrawCache& cache) {
  cache.shown_offset = draw_text_pane(buf, "Timeline", app.events_text, area, app.scroll, cache.page_text);
}

}  // namespace vimo::cli::tui::app
