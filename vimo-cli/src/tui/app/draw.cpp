#include "vimo/tui/app/draw.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tui/app/pages/pages.hpp"
#include "vimo/tui/app/commands.hpp"
#include "vimo/tui/app/request.hpp"
#include "vimo/text.hpp"
#include "vimo/tui/model/rows.hpp"
#include "vimo/tui/toolkit/layout.hpp"

namespace vimo::cli::tui::app {

using namespace toolkit;

namespace {

constexpr uint16_t kHeaderHeight = 4;
constexpr uint16_t kBodyMin = 8;
constexpr uint16_t kPromptWithPopup = 8;
constexpr uint16_t kPromptPlain = 3;
constexpr size_t kPopupRows = 4;
// Rows of the prompt's own text: a pasted block of more lines shows its last ones.
constexpr size_t kPromptTextRows = 5;

Style bold_fg(Color c) { return Style::fg_of(c).with_bold(); }

std::string header_counts(const TuiApp& app) {
  const std::string active = app.active_project_root.value_or("none");
  const size_t sessions = app.state.rows.size();
  const size_t live = model::count_live(app.state.rows);
  switch (app.page) {
    case Page::Use:
      return fmt::format("Controls and commands  |  active project: {}  |  sessions: {}  |  live: {}", active, sessions, live);
    case Page::Projects:
      return fmt::format("active project: {}  |  projects: {}  |  sessions: {}", active, app.projects.size(), sessions);
    case Page::Settings:
      return fmt::format("active project: {}  |  live sessions: {}", active, live);
    default:
      return fmt::format("active project: {}  |  sessions: {}  |  live: {}", active, sessions, live);
  }
}

void draw_header(Buffer& buf, const TuiApp& app, Rect area) {
  Line title{Span("Vimo Frelo", bold_fg(Color::White)), Span("  "),
             Span("profile: " + app.profile, Style::fg_of(Color::DarkGray))};
  if (app.power_armed()) {
    title.spans.emplace_back("  ");
    title.spans.emplace_back("POWER", bold_fg(Color::Red));
  }
  Line tabs;
  for (size_t i = 0; i < kPageCount; ++i) {
    const Page p = page_at(i);
    tabs.spans.emplace_back("  ");
    tabs.spans.emplace_back(std::string(page_label(p)), p == app.page ? bold_fg(Color::Cyan) : Style::fg_of(Color::DarkGray));
  }
  Line counts(header_counts(app), Style::fg_of(Color::DarkGray));
  Block block;
  block.borders = Bottom;
  Paragraph(Text{std::move(title), std::move(tabs), std::move(counts)}).block(block).render(area, buf);
}

void draw_body(Buffer& buf, const TuiApp& app, Rect area, DrawCache& cache) {
  // A report of several lines over whatever page is shown, scrolled like a text pane.
  if (app.report) {
    cache.shown_offset = draw_text_pane(buf, "Result  (Up/Down, PgUp/PgDn, Home/End scroll; Esc closes)", *app.report, area, app.report_scroll, cache.report);
    return;
  }
  if (const auto& error = app.state.runtime_error) {
    Paragraph(Text::raw(*error, Style::fg_of(Color::Yellow))).block(titled("Runtime")).wrap(Wrap{true}).render(area, buf);
    return;
  }
  switch (app.page) {
    case Page::Work:
      draw_work_page(buf, app, area);
      cache.shown.target = selected_row_key(app);
      break;
    case Page::Board:
      if (draw_board_page(buf, app, area)) cache.shown.target = selected_row_key(app);
      break;
    case Page::Mux:
      draw_mux_page(buf, app, area, cache);
      cache.shown.target = selected_row_key(app);
      break;
    case Page::Events: draw_events_page(buf, app, area, cache); break;
    case Page::Use: draw_use_page(buf, app, area, cache); break;
    case Page::Projects:
      draw_projects_page(buf, app, area);
      cache.shown.target = selected_project_key(app);
      break;
    case Page::Settings: draw_settings_page(buf, app, area); break;
  }
}

std::string padded(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// The prompt's text as rows: each line of a paste on a row of its own, so its line breaks are
// seen before Enter sends it; of more lines than fit, the last ones, after a count of the rest.
std::vector<Line> prompt_rows(std::string_view input) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = input.find('\n', start);
    lines.push_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<Line> rows;
  size_t first = 0;
  if (lines.size() > kPromptTextRows) {
    first = lines.size() - (kPromptTextRows - 1);
    rows.emplace_back(fmt::format("... {} more lines above", first), Style::fg_of(Color::DarkGray));
  }
  for (size_t i = first; i < lines.size(); ++i) rows.emplace_back(std::string(lines[i]));
  return rows;
}

void draw_prompt(Buffer& buf, const TuiApp& app, Rect area, const std::vector<const SlashCommand*>& completions) {
  Text text{prompt_rows(app.state.input)};
  if (!completions.empty()) {
    text.lines.emplace_back("commands", Style::fg_of(Color::DarkGray));
    const size_t highlighted = std::min(completions.size() - 1, app.completion_selected);
    // The shown rows follow the selection, so Enter never runs a command out of sight.
    const size_t first = highlighted >= kPopupRows ? highlighted + 1 - kPopupRows : 0;
    for (size_t i = first; i < completions.size() && i < first + kPopupRows; ++i) {
      const SlashCommand& c = *completions[i];
      const Style name = i == highlighted ? bold_fg(Color::Cyan) : Style::fg_of(Color::DarkGray);
      text.lines.push_back(Line{Span(padded(c.name, 12), name), Span(padded(c.args, 20), Style::fg_of(Color::Gray)),
                                Span(std::string(c.description), Style::fg_of(Color::DarkGray))});
    }
  }
  Paragraph(std::move(text))
      .style(Style::fg_of(Color::White))
      .block(titled(app.power_armed() ? "Prompt  power armed" : "Prompt"))
      .render(area, buf);
}

// The delete question takes the status line, cut to the row so that it is always shown whole.
void draw_status(Buffer& buf, const TuiApp& app, Rect area, DrawCache& cache) {
  if (app.question) {
    const auto line = delete_question(app.question->title, area.width);
    cache.shown.question = line.has_value() && area.height > 0;
    Paragraph(Text{Line(line.value_or(delete_question(app.question->title)))}).style(Style::fg_of(Color::Yellow)).render(area, buf);
    return;
  }
  Paragraph(Text::raw(status_line(app))).style(Style::fg_of(Color::DarkGray)).render(area, buf);
}

constexpr std::string_view kQuestionHead = "Delete ";
constexpr std::string_view kQuestionTail = "? Enter deletes it; any other key keeps it.";
constexpr std::string_view kCutMark = "\u2026";
constexpr std::string_view kLineBreakMark = "\u21b5";

// A title on one row: its line breaks as a mark, its other control characters in caret form,
// so a cell shows every character the title holds.
std::string one_row(std::string_view title) {
  const std::string shown = shown_title(title);
  std::string out;
  for (size_t i = 0; i < shown.size();) {
    const char32_t c = text::next_char(shown, i);
    if (c == U'\n' || c == U'\r') out += kLineBreakMark;
    else if (c == U'\t') out += ' ';
    else if (c < 0x20) out += {'^', static_cast<char>(c + 0x40)};
    else if (c == 0x7F) out += "^?";
    else if (is_control(c)) out += "\ufffd";
    else text::append_utf8(out, c);
  }
  return out;
}

// The first characters of `s` that fit in `width` cells (a long text is looked at only as far
// as its characters could fit).
std::string fitting(std::string_view s, size_t width) {
  size_t end = 0;
  for (size_t i = 0; i < s.size() && i <= 8 * width + 64;) {
    text::next_char(s, i);
    if (display_width(s.substr(0, i)) > width) break;
    end = i;
  }
  return std::string(s.substr(0, end));
}

}  // namespace

std::string title_on_one_row(std::string_view title) { return one_row(title); }

std::string delete_question(std::string_view title) {
  return std::string(kQuestionHead) + one_row(title) + std::string(kQuestionTail);
}

std::optional<std::string> delete_question(std::string_view title, size_t width) {
  std::string line = delete_question(title);
  if (display_width(line) <= width) return line;
  const size_t fixed = display_width(kQuestionHead) + display_width(kQuestionTail) + display_width(kCutMark);
  if (width < fixed) return std::nullopt;
  return std::string(kQuestionHead) + fitting(one_row(title), width - fixed) + std::string(kCutMark) +
         std::string(kQuestionTail);
}

std::string status_line(const TuiApp& app) {
  if (app.question) return delete_question(app.question->title);
  std::string line = app.state.status.value_or("");
  // Beside whatever else the line says, so views that did not reload are never taken as current,
  // and while an action waits past the client's time-out.
  const bool overdue = app.action && app.action->overdue;
  if ((app.not_answering || overdue) && line.find(kNotAnswering) == std::string::npos) line += line.empty() ? std::string(kNotAnswering) : "  " + std::string(kNotAnswering);
  return line;
}

// White over the dark-gray bar: the items' own dark-gray text would vanish on it.
Style list_highlight() { return Style{Color::White, Color::DarkGray, true}; }

Block titled(std::string_view title) { return Block::bordered(Line(std::string(title))); }

std::string shown_title(std::string_view title) { return strip_escape_sequences(title); }

void draw(Frame& frame, const TuiApp& app, DrawCache& cache) {
  cache.shown_offset.reset();
  cache.shown = ShownFrame{};
  const auto completions = complete_command(app.state.input);
  const size_t text_rows = prompt_rows(app.state.input).size();
  const uint16_t prompt_height = static_cast<uint16_t>((completions.empty() ? kPromptPlain : kPromptWithPopup) + text_rows - 1);
  const auto areas = split(frame.area(), Direction::Vertical,
                           {Constraint::length(kHeaderHeight), Constraint::min(kBodyMin),
                            Constraint::length(prompt_height), Constraint::length(1)});
  Buffer& buf = frame.buffer();
  // Cut pages would look like a broken screen: where the body cannot have its rows, it says so
  // instead, or the whole window does when the body has none.
  const bool too_small = areas[1].height < kBodyMin;
  const std::string too_small_text =
      fmt::format("The window is too small for the console: it has {} rows, the console needs {}.", frame.area().height,
                  kHeaderHeight + kBodyMin + prompt_height + 1);
  if (too_small && areas[1].height == 0) {
    Paragraph(Text::raw(too_small_text, Style::fg_of(Color::Yellow))).wrap(Wrap{true}).render(frame.area(), buf);
    return;
  }
  draw_header(buf, app, areas[0]);
  if (too_small) Paragraph(Text::raw(too_small_text, Style::fg_of(Color::Yellow))).wrap(Wrap{true}).render(areas[1], buf);
  else draw_body(buf, app, areas[1], cache);
  draw_prompt(buf, app, areas[2], completions);
  draw_status(buf, app, areas[3], cache);
}

void draw_rows(Buffer& buf, const TuiApp& app, Rect area) {
  const auto& rows = app.state.rows;
  ListState state;
  std::vector<ListItem> items;
  if (rows.empty()) {
    items.emplace_back("No runtime sessions.");
  } else {
    state.selected = app.state.selected;
    for (const model::TuiRow& r : rows) {
      items.emplace_back(Line{Span(std::string(model::row_kind_label(r.kind)), Style::fg_of(Color::Cyan)), Span(" "),
                              Span(r.target ? model::short_id(*r.target) : "-", Style::fg_of(Color::DarkGray)), Span(" "),
                              Span(shown_title(r.title), Style::fg_of(Color::White)), Span("  "),
                              Span(r.status, Style::fg_of(Color::Yellow)), Span("  "),
                              Span(r.project.value_or("no project"), Style::fg_of(Color::DarkGray))});
    }
  }
  List(std::move(items))
      .block(titled("Work"))
      .highlight_style(list_highlight())
      .highlight_symbol(std::string(kHighlightSymbol))
      .render(area, buf, state);
}

uint16_t bottom_offset(size_t lines, uint16_t height) {
  const size_t visible = height >= 2 ? height - 2u : 0u;
  return static_cast<uint16_t>(std::min<size_t>(lines > visible ? lines - visible : 0, kMaxScroll));
}

uint16_t draw_text_pane(Buffer& buf, std::string_view title, std::string_view text, Rect area, uint16_t requested,
                    WrapCache& cache) {
  const Block block = titled(title);
  const WrappedText& prepared = cache.prepare(text, block.inner(area).width, Wrap{false});
  // The bottom counts the rows the pane scrolls by, a wrapped line's every row, so following
  // shows the newest row. Of a text longer than an offset reaches, its newest rows stay in reach.
  const size_t rows = prepared.rows.size();
  const size_t visible = area.height >= 2 ? area.height - 2u : 0u;
  const size_t out_of_reach = rows > visible + kMaxScroll ? rows - visible - kMaxScroll : 0;
  const uint16_t offset = std::min(bottom_offset(rows - out_of_reach, area.height), requested);
  Paragraph(prepared).block(block).scroll(out_of_reach + offset).render(area, buf);
  return offset;
}

}  // namespace vimo::cli::tui::app
