// Use: the operator's help text.
#include "tui/app/pages/pages.hpp"
#include "vimo/tui/app/commands.hpp"

namespace vimo::cli::tui::app {

void draw_use_page(toolkit::Buffer& buf, const TuiApp& app, toolkit::Rect area, DrawCache& cache) {
  cache.shown_offset = draw_text_pane(buf, "Operator", kOperatorHelp, area, app.scroll, cache.page_text);
}

}  // namespace vimo::cli::tui::app
