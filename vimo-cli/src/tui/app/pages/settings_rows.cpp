// The Settings page's rows: one line per setting, stepped one value at a time and saved to the
// daemon on every change, always over the settings read from it.
#include <algorithm>
#include <fmt/format.h>

#include "tui/app/command_support.hpp"
#include "vimo/error.hpp"
#include "vimo/tui/app/commands.hpp"
#include "vimo/tui/app/reload.hpp"

namespace vimo::cli::tui::app {

using namespace model;
using toolkit::Color;
using toolkit::Line;
using toolkit::Span;
using toolkit::Style;

// Turns a step on a settings row into a stored change. cycle_setting fixes the row and starts an
// action; change_setting then runs on the action's copy: it reads the stored settings if that is
// still to be done, lets step_row alter the value, and calls save_ui_settings. That sends the
// difference between stored_settings and settings and takes the daemon's answer as the new stored
// state. settings_rows renders the same values for the page, so rows_of and step_row must agree on
// the row order.
void save_ui_settings(TuiApp& app) {
  // Only the keys this console changed are sent, and the daemon merges them over the record it
  // stores in one step: a change another console saved meanwhile stands. An array has no keys to
  // merge over, so it is replaced whole, once.
  const json::Value changed = model::changed_settings(app.stored_settings, app.settings);
  app.changes.settings = changed;
  // Both fields are set before the call: if it throws, the record still holds what was changed,
  // and an empty settings_stored shows that no answer was taken.
  app.changes.settings_stored.reset();
  const json::Value payload = app.settings_array_form ? model::settings_set_payload(app.settings)
                                                      : model::settings_change_payload(changed);
  const json::Value data = call_data(app, "settings.set", payload);
  model::LoadedSettings stored;
  // A reply that carries the settings is taken as the stored state; otherwise that state is worked
  // out by laying the sent changes over the last one known.
  if (data.is_object() && data.contains("settings")) stored = model::settings_from_reply(data);
  else stored.settings = model::with_changed_settings(app.stored_settings, changed);
  app.changes.settings_stored = stored.settings;
  // Needs app.settings still unsaved against the old stored_settings, as it carries that
  // difference over. It also raises stored_settings_taken, so a reload begun earlier does not put
  // its older settings back.
  take_stored_settings(app, stored);
}

namespace {

std::string on_off(bool b) { return b ? "on" : "off"; }

// An index past the end shows the last entry: with three entries, 7 reads entry 2. The table must
// not be empty, or size() - 1 would wrap.
template <typename Table>
std::string label_of(const Table& table, uint64_t i) {
  return std::string(table[std::min<uint64_t>(i, table.size() - 1)].label);
}
std::string name_of(const std::array<std::string_view, 10>& t, uint64_t i) { return std::string(t[std::min<uint64_t>(i, 9)]); }
std::string bell_of(uint64_t i) { return std::string(model::BELL_MODES[std::min<uint64_t>(i, model::BELL_MODES.size() - 1)]); }

struct Row {
  std::string_view label;
  std::string value;
};

// The position here is the row number step_row switches on: "Terminal font size" is entry 15 and
// case 15 steps it. The last entry, 24, is reached through the default case, so a row added or
// moved here needs the same change there.
std::vector<Row> rows_of(const model::UiSettings& s) {
  return {
      {"Project prompt agent", std::min<uint64_t>(s.default_engine, 1) == 0 ? "Shell" : "Codex"},
      {"Codex mode", label_of(model::CODEX_MODES, s.codex_mode)},
      {"Codex model", label_of(model::CODEX_MODELS, s.codex_model)},
      {"Codex effort", label_of(model::CODEX_EFFORTS, s.codex_effort)},
      {"Codex alternate screen", on_off(s.codex_alternate_screen)},
      {"Codex account (fixed)", s.codex_account_label + " via Codex CLI"},
      {"Advisor mode", on_off(s.advisor_enabled)},
      {"Executioner permission", label_of(model::CODEX_MODES, s.advisor_executioner_codex_mode)},
      {"Executioner model", label_of(model::CODEX_MODELS, s.advisor_executioner_codex_model)},
      {"Executioner effort", label_of(model::CODEX_EFFORTS, s.advisor_executioner_codex_effort)},
      {"Advisor permission", label_of(model::CODEX_MODES, s.advisor_advisor_codex_mode)},
      {"Advisor model", label_of(model::CODEX_MODELS, s.advisor_advisor_codex_model)},
      {"Advisor effort", label_of(model::CODEX_EFFORTS, s.advisor_advisor_codex_effort)},
      {"Random tile color", on_off(s.random_tile_color)},
      {"Default theme", name_of(model::THEMES, s.default_theme)},
      {"Terminal font size", fmt::format("{} pt", s.terminal_font_size)},
      {"Cursor blink", on_off(s.cursor_blink)},
      {"Bell mode", bell_of(s.bell_mode)},
      {"Grid columns", std::to_string(s.grid_columns)},
      {"Code indexing", on_off(s.code_indexing_enabled)},
      {"Auto-activate selected project", on_off(s.auto_activate_project)},
      {"Follow transcript output", on_off(s.follow_transcript)},
      {"Compact Kanban cards", on_off(s.compact_board)},
      {"Show done cards", on_off(s.show_done_cards)},
      {"Events view", s.human_events ? "human" : "json"},
  };
}

// (min(value, n - 1) + step) modulo n, never negative.
uint64_t cycle(uint64_t value, uint64_t n, int step) {
  const int64_t c = static_cast<int64_t>(std::min(value, n - 1));
  const int64_t len = static_cast<int64_t>(n);
  // In C++ the remainder takes the sign of the dividend, hence the added len: from 0 of 5 with
  // step -1, -1 % 5 is -1, plus 5 gives 4. From 4 with step 1 it wraps to 0.
  return static_cast<uint64_t>(((c + step) % len + len) % len);
}

// Stops at the ends instead of wrapping: 24 plus 1 with a limit of 24 stays 24. The sum is an int,
// so 0 minus 1 is -1 and is raised to lo, not wrapped to 255.
uint8_t held(uint8_t value, int step, int lo, int hi) { return static_cast<uint8_t>(std::clamp(value + step, lo, hi)); }

void step_row(TuiApp& app, size_t row, int d) {
  model::UiSettings& s = app.settings;
  switch (row) {
    case 0: s.default_engine = cycle(s.default_engine, 2, d); break;
    case 1: s.codex_mode = cycle(s.codex_mode, 3, d); break;
    case 2: s.codex_model = cycle(s.codex_model, 5, d); break;
    case 3: s.codex_effort = cycle(s.codex_effort, 5, d); break;
    case 4: s.codex_alternate_screen = !s.codex_alternate_screen; break;
    case 5: break;  // the account is fixed
    case 6:
      // Tested before the flip below, while advisor_enabled still tells that the mode is being
      // switched on; switching it off leaves the advisor values alone.
      if (!s.advisor_enabled && !s.advisor_defaults_initialized) model::init_advisor_defaults(s);
      s.advisor_enabled = !s.advisor_enabled;
      break;
    case 7: s.advisor_executioner_codex_mode = cycle(s.advisor_executioner_codex_mode, 3, d); break;
    case 8: s.advisor_executioner_codex_model = cycle(s.advisor_executioner_codex_model, 5, d); break;
    case 9: s.advisor_executioner_codex_effort = cycle(s.advisor_executioner_codex_effort, 5, d); break;
    case 10: s.advisor_advisor_codex_mode = cycle(s.advisor_advisor_codex_mode, 3, d); break;
    case 11: s.advisor_advisor_codex_model = cycle(s.advisor_advisor_codex_model, 5, d); break;
    case 12: s.advisor_advisor_codex_effort = cycle(s.advisor_advisor_codex_effort, 5, d); break;
    case 13: s.random_tile_color = !s.random_tile_color; break;
    case 14: s.default_theme = cycle(s.default_theme, 10, d); break;
    case 15: s.terminal_font_size = held(s.terminal_font_size, d, 9, 24); break;
    case 16: s.cursor_blink = !s.cursor_blink; break;
    case 17: s.bell_mode = cycle(s.bell_mode, 4, d); break;
    case 18: s.grid_columns = held(s.grid_columns, d, 1, 8); break;
    case 19: s.code_indexing_enabled = !s.code_indexing_enabled; break;
    case 20: s.auto_activate_project = !s.auto_activate_project; break;
    case 21:
      s.follow_transcript = !s.follow_transcript;
      // The mux page follows only when both the setting and app.follow are true, so the two are
      // set together; otherwise switching the setting on could leave the pane where it was
      // scrolled.
      app.follow = s.follow_transcript;
      break;
    case 22: s.compact_board = !s.compact_board; break;
    case 23: s.show_done_cards = !s.show_done_cards; break;
    default: s.human_events = !s.human_events; break;
  }
}

}  // namespace

std::vector<Line> settings_rows(const TuiApp& app) {
  std::vector<Line> lines;
  for (Row& r : rows_of(app.settings))
    lines.push_back(Line{Span(std::string(r.label), Style::fg_of(Color::White)), Span("  "),
                         Span(std::move(r.value), Style::fg_of(Color::Cyan))});
  return lines;
}

namespace {

// On the action's copy: the change, saved over the settings as stored. The record takes the
// changed keys with the answer, saved or not.
std::string change_setting(TuiApp& w, size_t row, int step) {
  // Settings that could not be read at start are read now, before the change is made to them.
  if (!w.settings_loaded) {
    // A failed read ends the action before step_row runs, so the value is left as it was.
    try {
      load_settings(w);
    } catch (const Error& e) {
      throw Error("Settings not changed: the stored settings could not be read: " + e.message());
    }
    w.changes.settings_read = w.stored_settings;
  }
  step_row(w, row, step);
  const std::vector<Line> rows = settings_rows(w);
  std::string line;
  // Joined before the save, so the message shows the value just stepped to, such as "Cursor blink
  // on".
  for (const Span& s : rows[row].spans) line += s.content;
  // Handlers are tried in order, so the client error stands first: one raised after sending passes
  // on unaltered, and the others are reworded as not saved.
  try {
    save_ui_settings(w);
  } catch (const runtime::client::RuntimeClientError& e) {
    // Sent, and no answer: not known to be unsaved.
    if (e.after_sending()) throw;
    throw Error("Settings changed but not saved: " + e.message());
  } catch (const Error& e) {
    throw Error("Settings changed but not saved: " + e.message());
  }
  return line;
}

}  // namespace

void cycle_setting(TuiApp& app, int step) {
  // Row and step are captured by value below, so moving the highlight while the action waits does
  // not change which setting is stepped.
  const size_t row = std::min(app.settings_selected, kSettingsRowCount - 1);
  const std::string label(rows_of(app.settings)[row].label);
  start_action(app, "Still waiting for the Vimo runtime; " + label + " was not changed.", "Changing " + label,
               [row, step](TuiApp& w) { return change_setting(w, row, step); });
}

}  // namespace vimo::cli::tui::app
