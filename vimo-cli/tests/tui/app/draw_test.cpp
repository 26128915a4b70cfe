// The console's screen from hand-built states, drawn against the test back end.
#include <gtest/gtest.h>

#include <functional>

#include "tui/app/fake_daemon.hpp"
#include "vimo/tui/app/draw.hpp"
#include "vimo/tui/app/keys.hpp"

namespace vimo::cli::tui::app::testing {

using namespace vimo::cli::tui::model;
namespace {

using namespace vimo::cli::tui::toolkit;

class DrawTest : public FakeDaemonTest {
 protected:
  DrawTest() : app_(make_app()) {}

  std::vector<std::string> screen(uint16_t w = 100, uint16_t h = 30) {
    TestBackend be(w, h);
    Terminal term(be);
    DrawCache cache;
    term.draw([&](Frame& f) { draw(f, *app_, cache); });
    last_ = term.screen();
    return last_.lines();
  }
  // The row of the screen holding `needle`, or -1.
  int row_of(const std::string& needle) {
    const auto lines = last_.lines();
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  // The symbols of `n` cells from (x, y).
  std::string cells(uint16_t x, uint16_t y, uint16_t n) {
    std::string out;
    for (uint16_t i = 0; i < n; ++i) out += last_.at(uint16_t(x + i), y).symbol;
    return out;
  }
  bool shows(const std::string& needle) { return row_of(needle) >= 0; }
  static bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
  static std::string trimmed(std::string s) { return s.erase(s.find_last_not_of(' ') + 1); }

  static TuiRow session_row(std::string id, std::string title, std::string status, std::optional<std::string> project = {}) {
    TuiRow r;
    r.id = "session:" + id;
    r.title = std::move(title);
    r.status = status;
    r.project = std::move(project);
    r.target = std::move(id);
    r.live = is_live_status(status);
    return r;
  }

  std::unique_ptr<TuiApp> app_;
  Buffer last_;
};

TEST_F(DrawTest, WorkPageFrame) {
  app_->state.rows = {session_row("0123456789abcdef", "build", "running", "/p/app"),
                      session_row("abcde", "old", "Running")};
  app_->active_project_root = "/p/app";
  const auto s = screen(100, 20);
  EXPECT_EQ(trimmed(s[0]), "Vimo Frelo  profile: tester");
  EXPECT_EQ(trimmed(s[1]), "  Work  Board  Mux  Events  Use  Projects  Settings");
  // "Running" is not live: only exact statuses count.
  EXPECT_EQ(trimmed(s[2]), "active project: /p/app  |  sessions: 2  |  live: 1");
  EXPECT_EQ(s[3].rfind("───", 0), 0u);
  EXPECT_PRED2(starts, s[4], "┌Work─────");
  EXPECT_EQ(trimmed(s[5].substr(0, s[5].find("│", 3))), "│> pty 01234567 build  running  /p/app");
  EXPECT_EQ(trimmed(s[6].substr(0, s[6].find("│", 3))), "│  pty abcde old  Running  no project");
  EXPECT_TRUE(shows("┌Inspector"));
  EXPECT_TRUE(shows("│build"));
  EXPECT_TRUE(shows("│Type: pty"));
  EXPECT_TRUE(shows("│Status: running"));
  EXPECT_TRUE(shows("│Project: /p/app"));
  EXPECT_TRUE(shows("│Target: 0123456789abcdef"));
  EXPECT_PRED2(starts, s[16], "┌Prompt───");  // 20 rows: 4 header, 12 body, 3 prompt, 1 status
  // Styles: the title bold white, the current tab cyan bold, the others dark gray.
  EXPECT_EQ(last_.at(0, 0).fg, Color::White);
  EXPECT_TRUE(last_.at(0, 0).bold);
  EXPECT_EQ(last_.at(2, 1).fg, Color::Cyan);
  EXPECT_EQ(last_.at(8, 1).fg, Color::DarkGray);
  EXPECT_EQ(last_.at(1, 5).bg, Color::DarkGray);  // the highlighted row
  // Every cell of the highlighted row, the dark-gray id and project included, is readable on it.
  for (uint16_t x = 1; x < 40; ++x) EXPECT_NE(last_.at(x, 5).fg, Color::DarkGray) << x;
  EXPECT_EQ(last_.at(7, 6).fg, Color::DarkGray);  // the id of a row not selected
}

// A report of several lines is shown whole over the body of whatever page is shown, scrolled
// like a text pane; the status line holds its first line.
TEST_F(DrawTest, AReportOfSeveralLinesIsShownWholeOverThePage) {
  app_->state.rows = {session_row("s1", "build", "running")};
  std::string report = "Profile projects";
  for (int i = 1; i <= 30; ++i) report += "\nline " + std::to_string(i);
  app_->state.status = report;
  app_->report = report;
  for (const Page page : {Page::Work, Page::Projects, Page::Use}) {
    SCOPED_TRACE(page_label(page));
    app_->page = page;
    app_->report_scroll = 0;
    auto s = screen(100, 30);
    EXPECT_EQ(trimmed(s[29]), "Profile projects");
    EXPECT_PRED2(starts, s[4], "┌Result  (Up/Down, PgUp/PgDn, Home/End scroll; Esc closes)");
    EXPECT_TRUE(shows("│Profile projects"));
    EXPECT_TRUE(shows("│line 15"));
    EXPECT_FALSE(shows("│Type: pty"));
    // Scrolled, it shows the rest, down to its last line at most.
    app_->report_scroll = 65535;
    screen(100, 30);
    EXPECT_TRUE(shows("│line 30"));
    EXPECT_FALSE(shows("│Profile projects"));
  }
  // Closed, the page is back; a status of several lines alone shows only its first line.
  app_->page = Page::Work;
  app_->report.reset();
  auto s = screen(100, 30);
  EXPECT_TRUE(shows("│Type: pty"));
  EXPECT_FALSE(shows("│line 1 "));
  EXPECT_EQ(trimmed(s[29]), "Profile projects");
}

// Each line of a pasted prompt has a row of its own; of a long paste, the last lines.
TEST_F(DrawTest, APastedPromptShowsItsLines) {
  struct Case {
    std::string input;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"one", {"one"}},
      {"first line\nsecond line\nthird line", {"first line", "second line", "third line"}},
      {"a\n", {"a", ""}},
      {"1\n2\n3\n4\n5\n6\n7", {"... 3 more lines above", "4", "5", "6", "7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    app_->state.input = c.input;
    const auto s = screen(100, 30);
    const int top = 29 - 2 - static_cast<int>(c.rows.size());
    EXPECT_PRED2(starts, s[top], "┌Prompt───");
    for (size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(trimmed(s[top + 1 + i]), "│" + c.rows[i] + std::string(98 - c.rows[i].size(), ' ') + "│");
    EXPECT_PRED2(starts, s[28], "└───");
  }
}

// A window too small for the body says so in its place, or over the whole window when the
// body has no row at all.
TEST_F(DrawTest, AWindowTooSmallForTheBodySaysSo) {
  app_->state.rows = {session_row("s1", "build", "running")};
  const std::string text = "The window is too small for the console: it has";
  auto s = screen(100, 15);
  EXPECT_TRUE(shows(text + " 15 rows, the console needs 16."));
  EXPECT_PRED2(starts, s[0], "Vimo Frelo");
  EXPECT_FALSE(shows("┌Work"));
  EXPECT_TRUE(shows("┌Prompt"));
  s = screen(60, 6);
  EXPECT_PRED2(starts, s[0], text);
  EXPECT_FALSE(shows("Vimo Frelo"));
  screen(100, 16);
  EXPECT_TRUE(shows("┌Work"));
  EXPECT_FALSE(shows(text));
}

TEST_F(DrawTest, EmptyRowsAndNoSelection) {
  app_->state.selected = 3;
  screen();
  EXPECT_TRUE(shows("│No runtime sessions."));
  EXPECT_TRUE(shows("│No selected row."));
}

TEST_F(DrawTest, PromptBoxAndPalette) {
  struct Case {
    std::string input;
    size_t selected;
    int prompt_row;  // first row of the prompt box on a 30-row screen
    std::vector<std::string> popup;
    int highlighted;  // popup line whose name is cyan, -1 for none
  };
  const std::vector<Case> cases = {
      {"/", 0, 21,
       {"/spawn      <shell command>     spawn a shell PTY", "/codex      <prompt>            spawn Codex",
        "/bootstrap  <action> [engine]   request project bootstrap",
        "/dispatch   start|list|status|crafted|accept|rejectmanage Dispatch runs"},
       0},
      {"   /p", 1, 21,
       {"/project    status|add|create|use|listmanage profile projects",
        "/projects   status|add|create|use|listmanage profile projects",
        "/power      kibo-surge          arm destructive actions"},
       1},
      // 17 rows, selection 5: the list scrolls so the selection is its last shown line.
      {"/", 5, 21,
       {"/bootstrap  <action> [engine]   request project bootstrap",
        "/dispatch   start|list|status|crafted|accept|rejectmanage Dispatch runs",
        "/project    status|add|create|use|listmanage profile projects",
        "/projects   status|add|create|use|listmanage profile projects"},
       3},
      {"/", 16, 21,
       {"/search     <text>              search transcripts", "/power      kibo-surge          arm destructive actions",
        "/shutdown                       stop daemon with power mode", "/help                           show commands"},
       3},
      {"/zz", 0, 26, {}, -1},
      {"hello", 0, 26, {}, -1},
  };
  for (const Case& c : cases) {
    app_->state.input = c.input;
    app_->completion_selected = c.selected;
    const auto s = screen();
    SCOPED_TRACE(c.input);
    EXPECT_PRED2(starts, s[c.prompt_row], "┌Prompt───");
    EXPECT_EQ(trimmed(s[c.prompt_row + 1]), "│" + c.input + std::string(98 - c.input.size(), ' ') + "│");
    if (c.prompt_row == 21) {
      EXPECT_EQ(trimmed(s[23]), "│commands" + std::string(90, ' ') + "│");
      for (size_t i = 0; i < c.popup.size(); ++i) EXPECT_PRED2(starts, s[24 + i], "│" + c.popup[i]);
      const int shown = c.popup.empty() ? 4 : static_cast<int>(c.popup.size());
      for (int i = 0; i < shown; ++i)
        EXPECT_EQ(last_.at(1, uint16_t(24 + i)).fg, i == c.highlighted ? Color::Cyan : Color::DarkGray) << i;
    }
  }
}

TEST_F(DrawTest, PowerMarkAndStatusLine) {
  const Clock::time_point t0 = Clock::now();
  app_->now = [&] { return t0; };
  app_->power_until = t0 + std::chrono::seconds(300);
  app_->state.status = "first line\nsecond line";
  auto s = screen();
  EXPECT_EQ(trimmed(s[0]), "Vimo Frelo  profile: tester  POWER");
  EXPECT_EQ(last_.at(29, 0).fg, Color::Red);
  EXPECT_TRUE(shows("┌Prompt  power armed"));
  EXPECT_EQ(trimmed(s[29]), "first line");
  app_->power_until = t0;  // the window has passed
  s = screen();
  EXPECT_EQ(trimmed(s[0]), "Vimo Frelo  profile: tester");
  EXPECT_FALSE(shows("power armed"));
}

TEST_F(DrawTest, RuntimeErrorReplacesEveryPageBody) {
  app_->state.runtime_error = "Vimo runtime is not running: connect /x failed: No such file";
  app_->state.input = "typed";
  for (size_t i = 0; i < kPageCount; ++i) {
    app_->page = page_at(i);
    const auto s = screen();
    SCOPED_TRACE(page_label(app_->page));
    EXPECT_PRED2(starts, s[4], "┌Runtime────");
    EXPECT_PRED2(starts, s[5], "│Vimo runtime is not running: connect /x failed: No such file");
    EXPECT_EQ(last_.at(1, 5).fg, Color::Yellow);
    EXPECT_EQ(trimmed(s[1]).find("Work"), 2u);
    EXPECT_TRUE(shows("│typed"));
  }
}

TEST_F(DrawTest, BoardLanes) {
  auto lane = [](std::string key, std::vector<BoardCard> cards) { return BoardLane{key, "Lane " + key, std::move(cards)}; };
  app_->page = Page::Board;
  app_->state.rows = {session_row("bbbbbbbb-2", "two", "running")};
  app_->board_lanes = {lane("a", {{"aaaaaaaa-1", "one", "running"}, {"bbbbbbbb-2", "two", "waiting"}})};
  app_->settings.compact_board = true;
  auto s = screen(60, 20);
  EXPECT_PRED2(starts, s[4], "┌Lane a  2────");
  EXPECT_EQ(trimmed(s[5]), "│aaaaaaaa running one" + std::string(38, ' ') + "│");  // one lane takes the whole width
  EXPECT_EQ(last_.at(18, 6).fg, Color::Cyan);  // the selected session's card title
  EXPECT_EQ(last_.at(18, 5).fg, Color::White);

  app_->settings.compact_board = false;
  s = screen(60, 20);
  EXPECT_PRED2(starts, s[5], "│aaaaaaaa running");
  EXPECT_PRED2(starts, s[6], "│one");

  app_->settings.show_done_cards = false;
  app_->board_lanes = {lane("d", {{"c1", "x", "DONE"}, {"c2", "y", "exited"}, {"c3", "z", "Stopped"}})};
  s = screen(60, 20);
  EXPECT_PRED2(starts, s[4], "┌Lane d  0────");
  EXPECT_PRED2(starts, s[5], "│empty");

  app_->board_lanes.clear();
  for (int i = 0; i < 7; ++i) app_->board_lanes.push_back(lane(std::to_string(i), {}));
  s = screen(200, 20);
  EXPECT_PRED2(starts, s[4], "┌Lane 0  0──");  // six columns of 16 %, then "More" takes the rest
  EXPECT_EQ(last_.at(31, 4).symbol, "┐");
  EXPECT_EQ(last_.at(192, 4).symbol, "┌");
  EXPECT_EQ(cells(192, 4, 8), "┌More──┐");
  // "+1 hidden lanes" on one line, cut at the edge, never broken down the column.
  EXPECT_EQ(cells(193, 5, 6), "+1 hid");
  EXPECT_EQ(cells(193, 6, 6), "      ");

  app_->board_lanes.clear();
  s = screen(100, 20);
  EXPECT_TRUE(shows("┌Smart Kanban"));
  EXPECT_TRUE(shows("│No Kanban lanes yet."));
}

TEST_F(DrawTest, MuxTranscriptFollowsItsBottom) {
  std::string text;
  for (int i = 1; i <= 100; ++i) text += "line " + std::to_string(i) + "\n";
  app_->transcript = text;
  app_->page = Page::Mux;
  struct Case {
    bool follow;
    uint16_t scroll;
    std::string first_visible;
  };
  for (const Case& c : std::vector<Case>{{true, 0, "line 81"}, {false, 65535, "line 81"}, {false, 5, "line 6"}}) {
    app_->follow = c.follow;
    app_->scroll = c.scroll;
    const auto s = screen(100, 30);  // body 30 - 4 - 3 - 1 = 22 rows
    EXPECT_NE(s[4].find("┌Selected transcript"), std::string::npos);
    EXPECT_EQ(cells(35, 5, 8), c.first_visible + std::string(8 - c.first_visible.size(), ' ')) << c.follow << " " << c.scroll;
  }
}

// Lines wider than the pane take several rows each: following, End and PageDown still reach the
// newest row, and the pane never scrolls past it.
TEST_F(DrawTest, AWrappedTranscriptIsFollowedToItsLastRow) {
  std::string text;
  for (int i = 1; i <= 41; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    text += line + std::string(158 - line.size(), 'x') + "\n";
  }
  app_->transcript = text + "LAST-LINE\n";
  app_->page = Page::Mux;
  TestBackend be(100, 30);
  Terminal term(be);
  DrawCache cache;
  auto draw_once = [&] {
    term.draw([&](Frame& f) { draw(f, *app_, cache); });
    app_->shown_offset = cache.shown_offset;
    last_ = term.screen();
  };
  // Body 22 rows, the pane 20 inside its borders; the newest row is the pane's last.
  const int last_row = 4 + 22 - 2;
  draw_once();
  EXPECT_EQ(row_of("LAST-LINE"), last_row) << "following";
  key_after_frame(*app_, KeyEvent::key(KeyCode::Home));
  draw_once();
  EXPECT_EQ(row_of("LAST-LINE"), -1);
  EXPECT_EQ(row_of("line 1 "), 5);
  for (int i = 0; i < 10; ++i) {
    key_after_frame(*app_, KeyEvent::key(KeyCode::PageDown));
    draw_once();
  }
  EXPECT_EQ(row_of("LAST-LINE"), last_row) << "PageDown";
  key_after_frame(*app_, KeyEvent::key(KeyCode::Home));
  draw_once();
  key_after_frame(*app_, KeyEvent::key(KeyCode::End));
  draw_once();
  EXPECT_EQ(row_of("LAST-LINE"), last_row) << "End";
}

// A title with escape sequences reads the same in the lists of both pages and in the
// Inspector: every sequence is gone whole, no bracket or parameter left behind.
TEST_F(DrawTest, TitlesLoseWholeEscapeSequencesInEveryList) {
  app_->state.rows = {session_row("0123456789abcdef", "\x1b[2J\x1b[31mred\x1b[0m \x1b]0;x\x07title", "running")};
  for (const Page page : {Page::Work, Page::Mux}) {
    app_->page = page;
    const auto s = screen(100, 20);
    EXPECT_PRED2(starts, s[5], "│> pty 01234567 red title  runn") << int(page);
    for (const std::string& line : s) EXPECT_EQ(line.find("[2J"), std::string::npos) << int(page) << line;
  }
  app_->page = Page::Work;
  screen(100, 20);
  EXPECT_TRUE(shows("│red title"));
  // The Board's card and lane titles, and the Projects page's task rows, read the same.
  const std::string escaped = "esc\x1b]0;PWNED\x07\x1b[31mRED\x1b[2Jend";
  app_->page = Page::Board;
  app_->board_lanes = {BoardLane{"k", "\x1b[1mLane\x1b[0m", {{"0123456789abcdef", escaped, "running"}}}};
  for (const bool compact : {true, false}) {
    app_->settings.compact_board = compact;
    screen(100, 20);
    EXPECT_TRUE(shows("┌Lane  1")) << compact;
    EXPECT_TRUE(shows(compact ? "01234567 running escREDend" : "│escREDend")) << compact;
    EXPECT_FALSE(shows("PWNED")) << compact;
  }
  app_->page = Page::Projects;
  app_->projects = {{"p1", "app", "/p/app"}};
  app_->state.rows = {session_row("0123456789abcdef", escaped, "running", "/p/app")};
  screen(100, 20);
  EXPECT_TRUE(shows("01234567 running escREDend"));
  EXPECT_FALSE(shows("PWNED"));
}

TEST_F(DrawTest, ProjectsPage) {
  app_->page = Page::Projects;
  screen();
  EXPECT_TRUE(shows("│No projects in this profile."));
  EXPECT_TRUE(shows("│No selected project."));
  app_->projects = {{"11111111-aaaa", "app", "/p/app"}, {"22222", "lib", "/p/lib"}};
  app_->active_project_root = "/p/app";
  app_->state.rows = {session_row("s1", "exact", "running", "/p/app"), session_row("s2", "slash", "running", "/p/app/")};
  const auto s = screen();
  EXPECT_EQ(trimmed(s[2]), "active project: /p/app  |  projects: 2  |  sessions: 2");
  EXPECT_PRED2(starts, s[5], "│> * app");
  EXPECT_PRED2(starts, s[6], "│  11111111 /p/app");
  EXPECT_PRED2(starts, s[7], "│    lib");
  EXPECT_TRUE(shows("│id: 11111111-aaaa"));
  EXPECT_TRUE(shows("│root: /p/app"));
  EXPECT_TRUE(shows("│Tasks"));
  EXPECT_TRUE(shows("│s1 running exact"));
  EXPECT_FALSE(shows("slash"));
}

TEST_F(DrawTest, SettingsEventsAndUsePages) {
  app_->page = Page::Settings;
  app_->runtime_text = "Profile: tester\nRuntime: 0123abcd";
  auto s = screen();
  EXPECT_EQ(trimmed(s[2]), "active project: none  |  live sessions: 0");
  EXPECT_TRUE(shows("┌Settings"));
  EXPECT_TRUE(shows("┌Runtime"));
  EXPECT_TRUE(shows("│Profile: tester"));
  app_->page = Page::Events;
  app_->events_text = "No timeline events yet.";
  s = screen();
  EXPECT_TRUE(shows("┌Timeline"));
  EXPECT_TRUE(shows("│No timeline events yet."));
  app_->page = Page::Use;
  s = screen();
  EXPECT_EQ(trimmed(s[2]), "Controls and commands  |  active project: none  |  sessions: 0  |  live: 0");
  EXPECT_TRUE(shows("┌Operator"));
  EXPECT_TRUE(shows("│Operator commands:"));
  EXPECT_TRUE(shows("│/spawn <shell command>"));
}

}  // namespace
}  // namespace vimo::cli::tui::app::testing
