#pragma once
// Drawing one screen from the console record: header, page body, prompt box, status line.
// Drawing reads the record and the clock and changes neither; the caches only keep the
// layout of large texts between frames.
#include <optional>
#include <string>
#include <string_view>

#include "vimo/tui/app/app.hpp"
#include "vimo/tui/toolkit/terminal.hpp"
#include "vimo/tui/toolkit/widgets.hpp"

namespace vimo::cli::tui::app {

struct DrawCache {
  toolkit::WrapCache transcript;  // the Mux pane
  toolkit::WrapCache page_text;   // the Events and Use pages
  toolkit::WrapCache report;      // a report of several lines shown over the page body
  // The offset the last frame's text pane was shown at (none without one), so that the scroll
  // keys move from what is on the screen.
  std::optional<uint16_t> shown_offset;
  // What the last frame drew of what keys act on.
  ShownFrame shown;
};

void draw(toolkit::Frame& frame, const TuiApp& app, DrawCache& cache);

// The status line: the delete question while it is open; else the status text, and that the
// runtime is not answering while a reload found so.
std::string status_line(const TuiApp& app);

// The question "X" asks about a session of this title, on one row: its line breaks and control
// characters shown as marks. Cut to `width` cells, the title is shortened (ending in an
// ellipsis) so the question stays whole; none when even that does not fit.
// A session's title as a status message names it: on one row, its line breaks as marks.
std::string title_on_one_row(std::string_view title);
std::string delete_question(std::string_view title);
std::optional<std::string> delete_question(std::string_view title, size_t width);

// The "Work" row list of the Work and Mux pages.
void draw_rows(toolkit::Buffer& buf, const TuiApp& app, toolkit::Rect area);

// A bordered, titled, wrapped text pane scrolled to `requested`, at most to its bottom; returns
// the offset it is shown at.
uint16_t draw_text_pane(toolkit::Buffer& buf, std::string_view title, std::string_view text, toolkit::Rect area,
                    uint16_t requested, toolkit::WrapCache& cache);

// The offset that shows the last of `lines` rows in a pane of `height` rows.
uint16_t bottom_offset(size_t lines, uint16_t height);

// Shared looks.
toolkit::Style list_highlight();
inline constexpr std::string_view kHighlightSymbol = "> ";
toolkit::Block titled(std::string_view title);
// A session's, card's or lane's title as every page shows it: its escape sequences dropped
// whole, so no page shows what another page hides.
std::string shown_title(std::string_view title);

}  // namespace vimo::cli::tui::app
