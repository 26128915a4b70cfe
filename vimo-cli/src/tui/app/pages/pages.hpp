#pragma once
// The body of each page, drawn into the body area.
#include "vimo/tui/app/draw.hpp"

namespace vimo::cli::tui::app {

void draw_work_page(toolkit::Buffer& buf, const TuiApp& app, toolkit::Rect area);
// True when the selected session's card is drawn.
bool draw_board_page(toolkit::Buffer& buf, const TuiApp& app, toolkit::Rect area);
void draw_mux_page(toolkit::Buffer& buf, const TuiApp& app, toolkit::Rect area, DrawCache& cache);
void draw_events_page(toolkit::Buffer& buf, const TuiApp& app, toolkit::Rect area, DrawCache& cache);
void draw_use_page(toolkit::Buffer& buf, const TuiApp& app, toolkit::Rect area, DrawCache& cache);
void draw_projects_page(toolkit::Buffer& buf, const TuiApp& app, toolkit::Rect area);
void draw_settings_page(toolkit::Buffer& buf, const TuiApp& app, toolkit::Rect area);

}  // namespace vimo::cli::tui::app
