#include "vimo/tui/app/keys.hpp"

#include <algorithm>
#include <utility>

#include "tui/app/command_support.hpp"
#include "vimo/error.hpp"
#include "vimo/text.hpp"
#include "vimo/tui/app/commands.hpp"
#include "vimo/tui/app/draw.hpp"
#include "vimo/tui/app/reload.hpp"
#include "vimo/tui/model/panels.hpp"
#include "vimo/tui/toolkit/buffer.hpp"

namespace vimo::cli::tui::app {

using toolkit::KeyCode;
using toolkit::KeyEvent;
using Kind = KeyAction::Kind;

std::optional<Page> page_for_key(const KeyEvent& key) {
  if (key.code != KeyCode::Char) return std::nullopt;
  static constexpr std::u32string_view hot = U"!@#$%^&";
  if (const size_t i = hot.find(key.ch); i != std::u32string_view::npos) return page_at(i);
  if (key.ch >= U'1' && key.ch <= U'7' && key.has(toolkit::Shift)) return page_at(key.ch - U'1');
  return std::nullopt;
}

namespace {

KeyAction act(Kind kind, int amount = 0) { return KeyAction{kind, amount, Page::Work, 0, {}}; }
KeyAction go_to(Page page) { return KeyAction{Kind::GoToPage, 0, page, 0, {}}; }

Page step_page(Page page, int step) {
  const int i = (static_cast<int>(page) + step + static_cast<int>(kPageCount)) % static_cast<int>(kPageCount);
  return page_at(static_cast<size_t>(i));
}

bool has_completions(const TuiApp& app) { return !complete_command(app.state.input).empty(); }

// The page's own body is drawn: no report and no Runtime pane covers it.
bool body_shown(const TuiApp& app) { return !app.report && !app.state.runtime_error; }

// The question "X" opened, while its time is not over; it takes the next key, whether it has been
// asked yet or not.
const DeleteQuestion* open_question(const TuiApp& app) {
  const std::optional<DeleteQuestion>& q = app.question;
  return q && app.now() < q->until ? &*q : nullptr;
}

// The open question once asked: only then does Enter delete.
const DeleteQuestion* asked_delete(const TuiApp& app) {
  const DeleteQuestion* q = open_question(app);
  return q && q->asked ? q : nullptr;
}

KeyAction char_action(const TuiApp& app, const KeyEvent& key) {
  const bool empty = app.state.input.empty();
  const bool control = key.has(toolkit::Control);
  if (key.ch == U'X' && empty) return act(Kind::DeleteSelected);
  if (key.ch == U'c' && control) return act(Kind::Quit);
  if (key.ch == U'd' && control) return act(Kind::ScrollBy, 10);
  if (key.ch == U'q' && empty) return act(Kind::Quit);
  if (key.ch == U'u' && control) return act(Kind::ScrollBy, -10);
  // Hot keys only on an empty prompt: typed text keeps its "!@#$%^&".
  if (const auto page = page_for_key(key); page && empty) return go_to(*page);
  if (key.ch == U' ' && empty) {
    // Only a list the operator sees: a covered one keeps its setting and its project.
    if (app.page == Page::Settings && body_shown(app)) return act(Kind::CycleSetting, 1);
    if (app.page == Page::Projects && body_shown(app)) return act(Kind::ActivateProject);
    return act(Kind::None);
  }
  if (control || key.has(toolkit::Super)) return act(Kind::None);
  return KeyAction{Kind::Insert, 0, Page::Work, key.ch, {}};
}

// Up (-1) and Down (+1) move only what the screen draws: the palette, a shown report (a row at a
// time), the Settings and Projects lists on an empty prompt, and the rows where a page draws
// them or highlights the selected session's card. Where the selection is not shown they move
// nothing, so typed text never goes to a session the operator did not see chosen.
KeyAction vertical_action(const TuiApp& app, int step) {
  if (has_completions(app)) return act(Kind::CompletionStep, step);
  if (app.report) return act(Kind::ScrollBy, step);
  if (app.state.runtime_error) return act(Kind::None);
  const bool empty = app.state.input.empty();
  switch (app.page) {
    case Page::Work:
    case Page::Board:
    case Page::Mux: return act(Kind::RowStep, step);
    case Page::Settings: return empty ? act(Kind::SettingStep, step) : act(Kind::None);
    case Page::Projects: return empty ? act(Kind::ProjectStep, step) : act(Kind::None);
    case Page::Events:
    case Page::Use: return act(Kind::None);
  }
  return act(Kind::None);
}

// Tab and BackTab outside the palette: like every page key, only on an empty prompt, so text
// typed for one page never becomes another page's action.
KeyAction tab_action(const TuiApp& app, int step) {
  if (has_completions(app)) return act(Kind::CompletionStep, step);
  return app.state.input.empty() ? go_to(step_page(app.page, step)) : act(Kind::None);
}

// Esc closes a shown report first, then takes typed text back; on an empty prompt it lets a
// waiting action go.
KeyAction esc_action(const TuiApp& app) {
  if (app.report) return act(Kind::CloseReport);
  const bool waiting = app.action && app.action->can_be_let_go();
  return waiting && app.state.input.empty() ? act(Kind::LetGo) : act(Kind::ClearPrompt);
}

}  // namespace

KeyAction action_for_key(const TuiApp& app, const KeyEvent& key) {
  // While "X" asks, Enter deletes and any other key but Ctrl+C only takes the question back.
  const bool ctrl_c = key.code == KeyCode::Char && key.ch == U'c' && key.has(toolkit::Control);
  // A paste keeps the session too, and still reaches the prompt.
  const bool paste = key.code == KeyCode::Paste;
  if (open_question(app) && !ctrl_c && !paste)
    return act(key.code == KeyCode::Enter ? Kind::ConfirmDelete : Kind::CancelDelete);
  const bool settings_keys = app.state.input.empty() && app.page == Page::Settings && body_shown(app);
  switch (key.code) {
    case KeyCode::Char: return char_action(app, key);
    case KeyCode::Backspace: return act(key.has(toolkit::Alt) ? Kind::DeleteWord : Kind::Backspace);
    // Esc typed just before Enter may arrive with it as Alt+Enter: it neither sends nor clears.
    case KeyCode::Enter: return act(key.has(toolkit::Alt) ? Kind::None : Kind::Submit);
    case KeyCode::Left: return settings_keys ? act(Kind::CycleSetting, -1) : act(Kind::None);
    case KeyCode::Right: return settings_keys ? act(Kind::CycleSetting, 1) : act(Kind::None);
    case KeyCode::Up: return vertical_action(app, -1);
    case KeyCode::Down: return vertical_action(app, 1);
    case KeyCode::Tab: return tab_action(app, 1);
    case KeyCode::BackTab: return tab_action(app, -1);
    case KeyCode::Paste: return KeyAction{Kind::Paste, 0, Page::Work, 0, key.text};
    case KeyCode::Home: return act(Kind::ScrollHome);
    case KeyCode::End: return act(Kind::ScrollEnd);
    case KeyCode::PageUp: return act(Kind::ScrollBy, -20);
    case KeyCode::PageDown: return act(Kind::ScrollBy, 20);
    case KeyCode::Esc: return esc_action(app);
    default: return act(Kind::None);
  }
}

namespace {

void close_report(TuiApp& app) {
  app.report.reset();
  app.report_scroll = 0;
}

void go_to_page(TuiApp& app, Page page) {
  if (page == app.page) return;
  close_report(app);
  app.page = page;
  app.scroll = 0;
  app.shown_offset.reset();
  app.follow = page == Page::Mux;
}

// What the action changed is applied to the record as it is now: the highlight, the rows, a
// project list loaded meanwhile and the settings it did not change stay as they are.
void take_changes(TuiApp& app, const ActionInFlight& done) {
  const ActionChanges& c = done.work().changes;
  if (c.project_status && app.project_lists_applied == done.project_lists_at_start())
    model::apply_project_status(app.projects, app.project_selected, app.active_project_root, *c.project_status);
  if (c.active_project_root) app.active_project_root = *c.active_project_root;
  if (c.power_until) app.power_until = c.power_until;
  if (c.settings_read && !app.settings_loaded) {
    app.settings = app.stored_settings = *c.settings_read;
    app.settings_loaded = true;
    ++app.stored_settings_taken;
  }
  if (c.settings) {
    const bool follow_before = app.settings.follow_transcript;
    app.settings = model::with_changed_settings(app.settings, *c.settings);
    // The record as stored after the change: other consoles' changes are shown with it.
    if (c.settings_stored) {
      model::LoadedSettings stored;
      stored.settings = *c.settings_stored;
      take_stored_settings(app, stored);
    }
    if (app.settings.follow_transcript != follow_before) app.follow = app.settings.follow_transcript;
  }
}

void clear_prompt(TuiApp& app) {
  app.state.input.clear();
  app.state.typed_for.reset();
  app.typed_on.reset();
  app.completion_selected = 0;
}

// A late success says so; a report of several lines comes after that line.
std::string late_success(const ActionInFlight& done) {
  std::string line = done.what() + " was carried out late.";
  if (has_several_lines(done.text())) line += "\n" + done.text();
  return line;
}

// A failure of an action that owned the prompt's text: refused before anything of it was
// carried out, the text goes back to an empty prompt, or the status shows it was not sent;
// otherwise it is never given back for a second Enter, and the status says what is known.
std::string failure_text(TuiApp& app, const ActionInFlight& done, bool late) {
  const std::optional<std::string>& text = done.owned_text();
  if (done.refused() && text) {
    if (app.state.input.empty()) {
      // Back for the row it was typed for, as before Enter.
      app.state.input = *text;
      app.state.typed_for = done.work().state.typed_for;
      app.typed_on = done.work().typed_on;
      return done.text();
    }
    return done.text() + "; not sent: " + std::string(vimo::text::trim(*text));
  }
  if (done.refused() && !late) return done.text();
  if (done.after_sending()) return done.what() + " may have been carried out: " + done.text();
  if (text && done.typed_bytes().value_or(0) > 0) return done.what() + " was partly typed: " + done.text();
  if (text && !done.typed_bytes() && done.text().find("timed out") != std::string::npos)
    return done.what() + " may have been partly typed: " + done.text();
  return done.what() + " failed: " + done.text();
}

// The answer of an action: only what it changed is taken, and its text goes to the status line;
// a text of several lines is also shown whole over the page body, on whatever page is shown
// (the page never moves under the operator), replacing an older one. The data reloads at once.
void show_answer(TuiApp& app, const ActionInFlight& done, bool late) {
  take_changes(app, done);
  // The answer takes the status line: a question it replaces is taken back.
  app.question.reset();
  if (late) app.not_answering = false;  // the daemon has answered
  app.state.status = !done.ok() ? failure_text(app, done, late) : late ? late_success(done) : done.text();
  close_report(app);
  if (has_several_lines(*app.state.status)) app.report = app.state.status;
  app.mark_stale();
}

// The awaited action: past the client's time-out the status line says the runtime is not
// answering, and the action is still awaited; its answer then is late.
void take_answer(TuiApp& app) {
  if (!app.action) return;
  if (!app.action->wait_for(std::chrono::milliseconds(0))) {
    if (app.action->can_be_let_go() && app.now() - app.action->started_at() >= kAnswerWait) app.action->overdue = true;
    return;
  }
  const std::shared_ptr<ActionInFlight> done = std::exchange(app.action, nullptr);
  show_answer(app, *done, done->overdue);
}

// The answers of actions let go, each late.
void report_let_go(TuiApp& app) {
  std::erase_if(app.let_go, [&app](const std::shared_ptr<ActionInFlight>& job) {
    if (!job->wait_for(std::chrono::milliseconds(0))) return false;
    show_answer(app, *job, true);
    return true;
  });
}

void let_go_of_action(TuiApp& app) {
  app.let_go.push_back(std::exchange(app.action, nullptr));
  app.state.status = std::string(kStoppedWaiting);
}

// After every change of the prompt the palette selection stays within its rows.
void palette_rule(TuiApp& app) {
  const size_t n = complete_command(app.state.input).size();
  app.completion_selected = n == 0 ? 0 : std::min(app.completion_selected, n - 1);
}

// (min(n-1, i) + step) modulo n, never negative; 0 for an empty list.
size_t wrap_step(size_t i, size_t n, int step) {
  if (n == 0) return 0;
  const long c = static_cast<long>(std::min(n - 1, i));
  const long len = static_cast<long>(n);
  return static_cast<size_t>(((c + step) % len + len) % len);
}

// From the offset on the screen: after End (65535) or while following, PageUp moves one page up
// from the bottom that is shown. A shown report is what scrolls while it is open.
void scroll_by(TuiApp& app, int amount) {
  uint16_t& scroll = app.report ? app.report_scroll : app.scroll;
  const int from = app.shown_offset.value_or(scroll);
  if (!app.report) app.follow = false;
  scroll = static_cast<uint16_t>(std::clamp(from + amount, 0, static_cast<int>(kMaxScroll)));
  app.shown_offset.reset();
}

// While an action is out the status line says it waits, whatever was shown meanwhile.
void reset_status(TuiApp& app) {
  if (app.action) app.state.status = app.action->waiting_status;
  else app.state.status.reset();
}

void append_to_prompt(TuiApp& app, std::string_view text) {
  if (app.state.input.empty()) {
    app.state.typed_for = app.state.selected_row();
    app.typed_on = app.page;
  }
  app.state.input += text;
  palette_rule(app);
}

void step_row(TuiApp& app, int step) {
  model::TuiState& s = app.state;
  if (s.rows.empty()) {
    s.selected = 0;
  } else if (step < 0) {
    s.selected = std::min(s.selected == 0 ? 0 : s.selected - 1, s.rows.size() - 1);
  } else {
    s.selected = std::min(s.selected + 1, s.rows.size() - 1);
  }
  app.follow = true;
}

void step_setting(TuiApp& app, int step) {
  const size_t last = kSettingsRowCount - 1;
  size_t& sel = app.settings_selected;
  if (step < 0) sel = sel == 0 ? last : std::min(sel, last) - 1;
  else sel = sel >= last ? 0 : sel + 1;
}

// Backspace takes the last character whole, as the prompt shows it in one cell: "é" written as
// "e" and an accent, or a family emoji, goes with one press.
void remove_last_char(std::string& s) { s.erase(toolkit::last_character_start(s)); }

bool ends_in_white_space(const std::string& s) {
  return text::is_white_space(text::decode_utf8(std::string_view(s).substr(toolkit::last_character_start(s))).code);
}

// The white space at the end, then the word before it.
void remove_last_word(std::string& s) {
  while (!s.empty() && ends_in_white_space(s)) remove_last_char(s);
  while (!s.empty() && !ends_in_white_space(s)) remove_last_char(s);
}

std::string activate_project(TuiApp& app, const model::ProjectEntry& entry) {
  call_data(app, "project.use", json::Value{{"target", entry.id}});
  refresh_project_status(app);
  return "Active project: " + entry.root;
}

void activate_selected_project(TuiApp& app) {
  if (app.project_selected >= app.projects.size()) {
    app.state.status = "No selected project.";
    app.mark_stale();
    return;
  }
  if (!shown_as_chosen(app, selected_project_key(app))) {
    app.state.status = std::string(kNothingShownToActOn);
    return;
  }
  const model::ProjectEntry& entry = app.projects[app.project_selected];
  start_action(app, "Still waiting for the Vimo runtime; " + entry.name + " was not made active.",
               "Making " + entry.name + " the active project",
               [entry](TuiApp& w) { return activate_project(w, entry); });
}

// "X" only asks; Enter within the window deletes the session the question names.
void ask_delete_selected(TuiApp& app) {
  const model::TuiState& s = app.state;
  if (s.selected >= s.rows.size()) {
    app.state.status = "No selected task or session.";
  } else if (const model::TuiRow& row = s.rows[s.selected]; !row.target) {
    app.state.status = "Selected item cannot be deleted from the runtime.";
  } else {
    app.question = DeleteQuestion{*row.target, row.title, app.now() + kDeleteConfirmWindow};
    // The status line asks it; once the question goes, the line says what happened to it.
    reset_status(app);
    return;
  }
  app.mark_stale();
}

// An Enter read before the question was on the screen whole was not typed in answer to it.
void confirm_delete(TuiApp& app) {
  if (!open_question(app)) return;
  if (!asked_delete(app)) {
    const DeleteQuestion early = *std::exchange(app.question, std::nullopt);
    app.state.status = title_on_one_row(early.title) + (early.drawn && !app.shown.question
                                          ? " was kept: the window is too small to show the question whole."
                                          : " was kept: Enter came before the question was shown.");
    return;
  }
  const DeleteQuestion asked = *std::exchange(app.question, std::nullopt);
  start_action(app, "Still waiting for the Vimo runtime; " + title_on_one_row(asked.title) + " was not deleted.",
               "Deleting " + title_on_one_row(asked.title), [target = asked.target](TuiApp& w) {
    call_data(w, "session.delete", json::Value{{"hard", true}, {"target", target}});
    return std::string("Deleted selected session.");
  });
}

// The question goes with its key, with its time, or with the answer that replaced it.
void drop_delete_question(TuiApp& app) { app.question.reset(); }

// Plain text goes to what the selected row can receive, and only when that is the row it was
// typed for.
std::string send_prompt(TuiApp& app, const std::string& text) {
  if (const auto gone = app.state.typed_for_gone()) throw Error(*gone + " is gone; nothing was sent");
  require_shown(app, selected_row_key(app));
  const std::optional<model::SendTarget> target = app.state.send_target();
  if (!target) throw Error("Selected row cannot receive a prompt.");
  switch (target->kind) {
    case model::SendTarget::Kind::Session:
      call_data(app, "session.send", json::Value{{"enter", true}, {"message", text}, {"target", target->id}});
      return "Sent.";
    case model::SendTarget::Kind::Eternal:
      call_data(app, "workflow.accept", json::Value{{"note", text}, {"run_id", target->id}});
      return "Eternal accepted.";
    case model::SendTarget::Kind::Dispatch:
      call_data(app, "workflow.accept", json::Value{{"note", text}, {"run_id", target->id}});
      return "Dispatch accepted.";
  }
  return {};
}

// Plain text typed on Projects starts a session there; typed on any other page it goes to the
// selected row. Text given back on the other kind of page is not run as that page's action.
std::optional<std::string> typed_elsewhere(const TuiApp& app) {
  if (!app.typed_on || (*app.typed_on == Page::Projects) == (app.page == Page::Projects)) return std::nullopt;
  return "This text was typed on " + std::string(page_label(*app.typed_on)) +
         "; Enter runs it only there. Esc clears it.";
}

// Enter hands the prompt's text to its action and gives the operator a new, empty prompt: keys
// typed while it waits never join what was sent. Refused while another action waits, the prompt
// stays as it was, not sent, and the status says so.
void run_prompt(TuiApp& app) {
  const std::string text(vimo::text::trim(app.state.input));
  if (text.empty()) {
    app.mark_stale();
    return;
  }
  if (text.front() != '/') {
    if (auto refusal = typed_elsewhere(app)) {
      app.state.status = std::move(refusal);
      return;
    }
  }
  const bool started = start_action(app, kNothingSent, "\"" + first_chars(text, 40) + "\"", [text](TuiApp& w) {
    if (text.front() == '/') return execute_slash_command(w, text);
    if (w.page == Page::Projects) {
      require_shown(w, selected_project_key(w));
      return submit_project_prompt(w, text);
    }
    return send_prompt(w, text);
  }, ActionInFlight::Options{.text = app.state.input, .can_be_let_go = true});
  if (started) clear_prompt(app);
}

}  // namespace

void submit_prompt(TuiApp& app) {
  const auto rows = complete_command(app.state.input);
  if (!rows.empty()) {
    const std::string_view typed = vimo::text::trim_start(app.state.input);
    const std::string_view word = first_word(typed);
    const bool has_args = !vimo::text::trim(typed.substr(word.size())).empty();
    const SlashCommand& chosen = *rows[std::min(rows.size() - 1, app.completion_selected)];
    const bool runs_now = word == "/help" || (word == chosen.name && has_args);
    if (!runs_now) {
      // Only the command word is completed; arguments typed after it stay as they are.
      std::string replacement(chosen.name);
      if (has_args) replacement += typed.substr(word.size());
      else if (!chosen.args.empty()) replacement += ' ';
      if (replacement != app.state.input) {
        app.state.input = std::move(replacement);
        app.completion_selected = 0;
        return;
      }
    }
  }
  run_prompt(app);
}

// The loop never waits for an action: the answer wakes it (the action's Wakeup), and shows then,
// as soon as it comes. One action at a time: while one is out, another is not sent, and
// `refused` says so.
bool start_action(TuiApp& app, std::string_view refused, std::string what, ActionInFlight::Action action,
                  ActionInFlight::Options options) {
  if (app.action) {
    app.state.status = std::string(refused);
    return false;
  }
  app.action = ActionInFlight::start(app, std::move(what), std::move(action), std::move(options));
  app.state.status = std::string(kWaitingForAnswer);
  return true;
}

std::optional<std::string> outcome_at_quit(ActionInFlight& job) {
  if (!job.wait_for(std::chrono::milliseconds(0)))
    return job.what() + " may not have been carried out: the console ended before the Vimo runtime answered.";
  if (job.ok()) return std::nullopt;
  if (job.refused()) return job.what() + " was not carried out: " + job.text();
  return job.what() + " may not have been carried out: " + job.text();
}

void settle_pending(TuiApp& app) {
  take_answer(app);
  report_let_go(app);
  if (!open_question(app)) drop_delete_question(app);
}

void frame_written(TuiApp& app, const ShownFrame& shown, bool key_waiting) {
  app.shown = shown;
  if (!app.question) return;
  app.question->drawn = true;
  if (!shown.question) app.question->asked = false;
  else if (!key_waiting) app.question->asked = true;
}

bool changes_what_keys_act_on(const KeyAction& a) {
  switch (a.kind) {
    case Kind::DeleteSelected:
    case Kind::GoToPage:
    case Kind::RowStep:
    case Kind::SettingStep:
    case Kind::ProjectStep:
    case Kind::CompletionStep:
    case Kind::CloseReport:
    case Kind::Submit: return true;
    default: return false;
  }
}

// Any key but Enter answers the question: the session stays, and the status says so.
void keep_asked_session(TuiApp& app) {
  const DeleteQuestion asked = *std::exchange(app.question, std::nullopt);
  app.state.status = title_on_one_row(asked.title) + " was kept.";
}

KeyOutcome perform(TuiApp& app, const KeyAction& a) {
  if ((a.kind == Kind::CancelDelete || a.kind == Kind::Paste) && open_question(app)) keep_asked_session(app);
  if (a.kind != Kind::ConfirmDelete) drop_delete_question(app);
  switch (a.kind) {
    case Kind::None: break;
    case Kind::Quit: return KeyOutcome::Quit;
    case Kind::DeleteSelected: ask_delete_selected(app); break;
    case Kind::ConfirmDelete: confirm_delete(app); break;
    case Kind::CancelDelete: break;
    case Kind::ScrollBy: scroll_by(app, a.amount); break;
    case Kind::ScrollHome:
      app.shown_offset.reset();
      if (app.report) {
        app.report_scroll = 0;
        break;
      }
      app.scroll = 0;
      app.follow = false;
      break;
    case Kind::ScrollEnd:
      app.shown_offset.reset();
      if (app.report) {
        app.report_scroll = kMaxScroll;
        break;
      }
      app.follow = true;
      app.settings.follow_transcript = true;
      app.scroll = kMaxScroll;
      break;
    case Kind::GoToPage: go_to_page(app, a.page); break;
    case Kind::CycleSetting: cycle_setting(app, a.amount); break;
    case Kind::ActivateProject: activate_selected_project(app); break;
    case Kind::Insert: {
      std::string ch;
      vimo::text::append_utf8(ch, a.ch);
      append_to_prompt(app, ch);
      break;
    }
    case Kind::Paste: append_to_prompt(app, a.text); break;
    case Kind::Backspace:
    case Kind::DeleteWord:
      if (a.kind == Kind::Backspace) remove_last_char(app.state.input);
      else remove_last_word(app.state.input);
      if (app.state.input.empty()) clear_prompt(app);
      palette_rule(app);
      break;
    case Kind::Submit: submit_prompt(app); break;
    case Kind::CompletionStep:
      app.completion_selected = wrap_step(app.completion_selected, complete_command(app.state.input).size(), a.amount);
      break;
    case Kind::SettingStep: step_setting(app, a.amount); break;
    case Kind::ProjectStep: app.project_selected = wrap_step(app.project_selected, app.projects.size(), a.amount); break;
    case Kind::RowStep:
      step_row(app, a.amount);
      // Moving the selection while typing chooses where the text goes.
      if (!app.state.input.empty()) app.state.typed_for = app.state.selected_row();
      break;
    case Kind::LetGo: let_go_of_action(app); break;
    case Kind::ClearPrompt:
      clear_prompt(app);
      reset_status(app);
      break;
    case Kind::CloseReport:
      if (app.state.status == app.report) reset_status(app);
      close_report(app);
      break;
  }
  return KeyOutcome::Continue;
}

}  // namespace vimo::cli::tui::app
