// The Settings page: its rows, stepping each kind of row, the changed keys saved with every
// change and the stored record taken from the answer, the status text when saving fails, and no
// save over settings that were never read.
#include <gtest/gtest.h>

#include "tui/app/fake_daemon.hpp"
#include "vimo/json.hpp"
#include "vimo/tui/app/commands.hpp"
#include "vimo/tui/app/keys.hpp"
#include "vimo/tui/app/reload.hpp"

namespace vimo::cli::tui::app::testing {

using namespace vimo::cli::tui::model;
namespace {

using json::Value;

std::string line_text(const toolkit::Line& l) {
  std::string out;
  for (const toolkit::Span& s : l.spans) out += s.content;
  return out;
}

class SettingsTest : public FakeDaemonTest {
 protected:
  // A console whose settings were read at start, unless a test says otherwise.
  SettingsTest() : app_(make_app()) { app_->settings_loaded = true; }

  // Steps row `row` by `step` and returns the status text.
  std::string step(size_t row, int step) {
    app_->settings_selected = row;
    cycle_setting(*app_, step);
    settle_answers(*app_);
    return app_->state.status.value_or("<none>");
  }

  std::unique_ptr<TuiApp> app_;
};

TEST_F(SettingsTest, RowsWithTheDefaults) {
  const std::vector<std::string> expected = {
      "Project prompt agent  Codex",
      "Codex mode  Default permissions",
      "Codex model  GPT-5.5",
      "Codex effort  Auto",
      "Codex alternate screen  off",
      "Codex account (fixed)  default via Codex CLI",
      "Advisor mode  off",
      "Executioner permission  Default permissions",
      "Executioner model  GPT-5.4",
      "Executioner effort  Auto",
      "Advisor permission  Default permissions",
      "Advisor model  GPT-5.5",
      "Advisor effort  High",
      "Random tile color  off",
      "Default theme  Ember",
      "Terminal font size  13 pt",
      "Cursor blink  on",
      "Bell mode  Audible",
      "Grid columns  3",
      "Code indexing  on",
      "Auto-activate selected project  on",
      "Follow transcript output  on",
      "Compact Kanban cards  off",
      "Show done cards  on",
      "Events view  human",
  };
  const auto rows = settings_rows(*app_);
  ASSERT_EQ(rows.size(), kSettingsRowCount);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(line_text(rows[i]), expected[i]) << i;
    ASSERT_EQ(rows[i].spans.size(), 3u);
    EXPECT_EQ(rows[i].spans[0].style.fg, toolkit::Color::White);
    EXPECT_EQ(rows[i].spans[2].style.fg, toolkit::Color::Cyan);
  }
}

TEST_F(SettingsTest, SteppingEachKindOfRow) {
  start_daemon(R"({"settings.get": {"data": {}}, "settings.set": {"data": {}}})");
  struct Case {
    size_t row;
    int step;
    std::string status;
  };
  const std::vector<Case> cases = {
      {1, 1, "Codex mode  Full access"},
      {1, 1, "Codex mode  Custom config"},
      {1, 1, "Codex mode  Default permissions"},
      {1, -1, "Codex mode  Custom config"},
      {3, -1, "Codex effort  Extra high"},
      {3, 1, "Codex effort  Auto"},
      {0, -1, "Project prompt agent  Shell"},
      {0, -1, "Project prompt agent  Codex"},
      {0, 1, "Project prompt agent  Shell"},
      {2, -1, "Codex model  GPT-5.2"},
      {4, -1, "Codex alternate screen  on"},
      {5, 1, "Codex account (fixed)  default via Codex CLI"},
      {5, -1, "Codex account (fixed)  default via Codex CLI"},
      {14, -1, "Default theme  Gruvbox"},
      {15, -1, "Terminal font size  12 pt"},
      {17, -1, "Bell mode  Off"},
      {17, -1, "Bell mode  Audible + visual"},
      {18, -1, "Grid columns  2"},
      {24, 1, "Events view  json"},
      {24, -1, "Events view  human"},
      {99, 1, "Events view  json"},  // the selection is capped at the last row
  };
  for (const Case& c : cases) EXPECT_EQ(step(c.row, c.step), c.status) << c.row << " " << c.step;
  // Every step saves, unchanged rows too.
  EXPECT_EQ(take_log().size(), cases.size());

  // Held ranges: no wrap, still saved.
  app_->settings.terminal_font_size = 24;
  EXPECT_EQ(step(15, 1), "Terminal font size  24 pt");
  app_->settings.grid_columns = 1;
  EXPECT_EQ(step(18, -1), "Grid columns  1");
  // Out-of-range values are brought into the table before stepping.
  app_->settings.codex_model = 40;
  EXPECT_EQ(step(2, 1), "Codex model  GPT-5.5");
  EXPECT_EQ(take_log().size(), 3u);
}

TEST_F(SettingsTest, AdvisorModeAndFollow) {
  start_daemon(R"({"settings.get": {"data": {}}, "settings.set": {"data": {}}})");
  app_->settings.codex_mode = 1;
  app_->settings.codex_model = 2;
  app_->settings.codex_effort = 4;
  EXPECT_EQ(step(6, -1), "Advisor mode  on");
  auto row = [&](size_t i) { return line_text(settings_rows(*app_)[i]); };
  EXPECT_EQ(row(7), "Executioner permission  Full access");
  EXPECT_EQ(row(8), "Executioner model  GPT-5.4-Mini");
  EXPECT_EQ(row(9), "Executioner effort  Extra high");
  EXPECT_EQ(row(10), "Advisor permission  Default permissions");
  EXPECT_EQ(row(11), "Advisor model  GPT-5.5");
  EXPECT_EQ(row(12), "Advisor effort  High");
  EXPECT_EQ(step(8, 1), "Executioner model  GPT-5.3-Codex");
  EXPECT_EQ(step(6, 1), "Advisor mode  off");
  EXPECT_EQ(step(6, 1), "Advisor mode  on");
  EXPECT_EQ(row(8), "Executioner model  GPT-5.3-Codex");

  app_->follow = true;
  EXPECT_EQ(step(21, 1), "Follow transcript output  off");
  EXPECT_FALSE(app_->follow);
  EXPECT_EQ(step(21, 1), "Follow transcript output  on");
  EXPECT_TRUE(app_->follow);

  // Each save names the keys that differ from the record as stored: the first also the values
  // set in memory only (as End sets follow) and the roles' first values, then one key at a time.
  const std::vector<std::string> log = take_log();
  ASSERT_EQ(log.size(), 6u);
  model::UiSettings first;
  first.codex_mode = 1;
  first.codex_model = 2;
  first.codex_effort = 4;
  model::init_advisor_defaults(first);
  first.advisor_enabled = true;
  EXPECT_EQ(json::parse(log[0])["payload"],
            model::settings_change_payload(model::changed_settings(model::UiSettings{}, first)));
  EXPECT_EQ(json::parse(log[1])["payload"], (Value{{"changes", {{"advisor_executioner_codex_model", 3}}}}));
  const Value last = json::parse(log.back());
  EXPECT_EQ(last["kind"], "settings.set");
  EXPECT_EQ(last["payload"], (Value{{"changes", {{"follow_transcript", true}}}}));
}

TEST_F(SettingsTest, SaveFailureKeepsTheChange) {
  // No daemon is listening.
  EXPECT_EQ(step(18, 1).rfind("Settings changed but not saved: Vimo runtime is not running: connect ", 0), 0u);
  EXPECT_EQ(app_->settings.grid_columns, 4);
  EXPECT_EQ(line_text(settings_rows(*app_)[18]), "Grid columns  4");

  // A later successful save stores the earlier change too.
  start_daemon(R"({"settings.get": {"data": {}}, "settings.set": {"data": {}}})");
  EXPECT_EQ(step(19, 1), "Code indexing  off");
  const std::vector<std::string> log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(json::parse(log[0])["payload"], (Value{{"changes", {{"code_indexing_enabled", false}, {"grid_columns", 4}}}}));
}

// The answer is the record as stored after the change: what another console stored shows.
TEST_F(SettingsTest, TheStoredRecordComesWithTheAnswer) {
  start_daemon(R"({"settings.set": {"data": {"settings": {"grid_columns": 4, "bell_mode": 3}}}})");
  EXPECT_EQ(step(18, 1), "Grid columns  4");
  EXPECT_EQ(line_text(settings_rows(*app_)[17]), "Bell mode  Audible + visual");
  EXPECT_EQ(app_->stored_settings, app_->settings);
  EXPECT_EQ(json::parse(take_log()[0])["payload"], (Value{{"changes", {{"grid_columns", 4}}}}));
}

// An array has no keys to merge changes over: the first save replaces it with the whole record.
TEST_F(SettingsTest, SettingsStoredAsAnArrayAreSavedWholeOnce) {
  start_daemon(R"({"settings.get": {"data": {"settings": [0, 2]}}, "settings.set": {"data": {}}})");
  load_settings(*app_);
  EXPECT_EQ(step(18, 1), "Grid columns  4");
  EXPECT_EQ(step(18, 1), "Grid columns  5");
  const std::vector<std::string> log = take_log();
  ASSERT_EQ(log.size(), 3u);
  const Value whole = json::parse(log[1])["payload"]["settings"];
  EXPECT_EQ(whole.size(), model::kUiSettingsKeyCount);
  EXPECT_EQ(whole["default_engine"], 0);
  EXPECT_EQ(whole["codex_mode"], 2);
  EXPECT_EQ(whole["grid_columns"], 4);
  EXPECT_EQ(json::parse(log[2])["payload"], (Value{{"changes", {{"grid_columns", 5}}}}));
}

// A change whose connection broke after it was sent may have been stored: it stays in memory
// and says so; the next reload shows what the daemon holds.
TEST_F(SettingsTest, AChangeCutOffAfterSendingMayHaveBeenCarriedOut) {
  start_daemon(R"({"settings.set": {"close": true}})");
  EXPECT_EQ(step(16, 1), "Changing Cursor blink may have been carried out: i/o error: failed to fill whole buffer");
  EXPECT_FALSE(app_->settings.cursor_blink);
  EXPECT_TRUE(app_->stored_settings.cursor_blink);
}

TEST_F(SettingsTest, AFieldThatCannotBeUsedDoesNotCostTheOthers) {
  start_daemon(R"({"settings.get": {"data": {"settings": {"grid_columns": 300, "default_theme": 5, "codex_mode": 1,
                                                          "cursor_blink": "yes", "human_events": false}}},
                   "settings.set": {"data": {}}})");
  load_settings(*app_);
  EXPECT_EQ(app_->state.status, "Settings reset to defaults: cursor_blink, grid_columns");
  EXPECT_EQ(line_text(settings_rows(*app_)[14]), "Default theme  Dracula");
  EXPECT_EQ(line_text(settings_rows(*app_)[1]), "Codex mode  Full access");
  EXPECT_EQ(line_text(settings_rows(*app_)[18]), "Grid columns  3");

  // The next save names only its change: the daemon keeps every other stored value.
  step(22, 1);
  const std::vector<std::string> log = take_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(json::parse(log[1])["payload"], (Value{{"changes", {{"compact_board", true}}}}));
}

TEST_F(SettingsTest, AChangeIsSavedOnlyOverSettingsThatWereRead) {
  start_daemon(R"({"settings.get": [{"error": {"code": "runtime_error", "message": "store is locked"}},
                                    {"data": {"settings": {"grid_columns": 5, "codex_mode": 2, "cursor_blink": false}}}],
                   "settings.set": {"data": {}}})");
  app_->settings_loaded = false;
  // Each step: the status, the requests it sent and the grid columns of the console's record.
  struct Step {
    const char* name;
    std::string status;
    std::vector<std::string> kinds;
    int grid_columns;
  };
  const std::vector<Step> steps = {
      {"the settings cannot be read: no change, nothing saved",
       "Settings not changed: the stored settings could not be read: server error [runtime_error]: store is locked",
       {"settings.get"}, 3},
      {"now they are read, then changed and saved", "Grid columns  6", {"settings.get", "settings.set"}, 6},
      {"once read, a change only saves", "Grid columns  7", {"settings.set"}, 7},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    EXPECT_EQ(step(18, 1), st.status);
    std::vector<std::string> kinds;
    for (const std::string& line : take_log()) {
      const Value request = json::parse(line);
      kinds.push_back(request["kind"]);
      // Only the change is saved: no default of a record never read goes over a stored value.
      if (request["kind"] == "settings.set") {
        EXPECT_EQ(request["payload"], (Value{{"changes", {{"grid_columns", st.grid_columns}}}}));
      }
    }
    EXPECT_EQ(kinds, st.kinds);
    EXPECT_EQ(app_->settings.grid_columns, st.grid_columns);
  }

  // Whatever path leads to a save, only what the console changed is sent: a record never read
  // puts no default over a stored value.
  auto unread = make_app();
  unread->settings.grid_columns = 8;
  save_ui_settings(*unread);
  const std::vector<std::string> log = take_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(json::parse(log[0])["payload"], (Value{{"changes", {{"grid_columns", 8}}}}));
  EXPECT_EQ(unread->changes.settings, (Value{{"grid_columns", 8}}));
}

// Each reload shows the record as stored, with what this console changed and has not saved
// over it; a reload that read before an answer brought a newer record does not put it back.
TEST_F(SettingsTest, AReloadShowsTheStoredRecord) {
  start_daemon(R"({"session.list": {"data": {"sessions": []}}, "workflow.list": {"data": {"runs": []}},
                   "settings.get": {"data": {"settings": {"grid_columns": 6, "bell_mode": 0}}}})");
  app_->settings.cursor_blink = false;  // changed here, not saved
  reload(*app_);
  EXPECT_EQ(line_text(settings_rows(*app_)[18]), "Grid columns  6");
  EXPECT_EQ(line_text(settings_rows(*app_)[17]), "Bell mode  Off");
  EXPECT_EQ(line_text(settings_rows(*app_)[16]), "Cursor blink  off");
  EXPECT_TRUE(app_->stored_settings.cursor_blink);

  ReloadInFlight older(*app_, ReloadInFlight::Scope::Everything);
  older.fetch();
  model::LoadedSettings answered;
  answered.settings = app_->stored_settings;
  answered.settings.grid_columns = 7;
  take_stored_settings(*app_, answered);
  older.apply(*app_);
  EXPECT_EQ(line_text(settings_rows(*app_)[18]), "Grid columns  7");
}

TEST_F(SettingsTest, KeysOnTheSettingsPage) {
  start_daemon(R"({"settings.get": {"data": {}}, "settings.set": {"data": {}}})");
  app_->page = Page::Settings;
  app_->settings_selected = 18;
  for (const auto& k : {toolkit::KeyEvent::key(toolkit::KeyCode::Right), toolkit::KeyEvent::character(' ')}) {
    key_after_frame(*app_, k);
    settle_answers(*app_);
  }
  EXPECT_EQ(app_->state.status, "Grid columns  5");
  key_after_frame(*app_, toolkit::KeyEvent::key(toolkit::KeyCode::Left));
  settle_answers(*app_);
  EXPECT_EQ(app_->state.status, "Grid columns  4");
  EXPECT_EQ(take_log().size(), 3u);
}

}  // namespace
}  // namespace vimo::cli::tui::app::testing
