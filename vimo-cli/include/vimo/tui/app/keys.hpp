#pragma once
// Key bindings and the prompt line: what each key does on each page and in each state of
// the prompt. `action_for_key` is the whole decision table (key and state to action);
// `perform` carries an action out. New keys or prompt behaviours belong in these two.
#include <optional>
#include <string>

#include "vimo/tui/app/app.hpp"
#include "vimo/tui/app/request.hpp"
#include "vimo/tui/toolkit/keys.hpp"

namespace vimo::cli::tui::app {

enum class KeyOutcome { Continue, Quit };

struct KeyAction {
  enum class Kind {
    None,
    Quit,
    DeleteSelected,     // "X" on an empty prompt: asks whether to delete the selected session
    ConfirmDelete,      // Enter while "X" asks
    CancelDelete,       // any other key while "X" asks
    ScrollBy,           // Ctrl+D, Ctrl+U, PageUp, PageDown: `amount` rows, follow off
    ScrollHome,
    ScrollEnd,
    GoToPage,           // hot key, Tab, BackTab: `page`
    CycleSetting,       // Space, Left, Right on Settings: `amount` is +1 or -1
    ActivateProject,    // Space on Projects
    Insert,             // `ch` appended to the prompt
    Paste,              // `text` appended to the prompt whole
    Backspace,
    DeleteWord,         // Alt+Backspace: the last word typed and the blanks after it
    Submit,             // Enter
    CompletionStep,     // Up, Down, Tab, BackTab in the palette: `amount` is +1 or -1
    SettingStep,        // Up, Down on Settings
    ProjectStep,        // Up, Down on Projects
    RowStep,            // Up, Down elsewhere
    ClearPrompt,        // Esc
    LetGo,              // Esc on an empty prompt while an action waits: stop waiting for it
    CloseReport,        // Esc while a report of several lines is shown
  };
  Kind kind = Kind::None;
  int amount = 0;
  Page page = Page::Work;
  char32_t ch = 0;
  std::string text;
  bool operator==(const KeyAction&) const = default;
};

// The page a hot key selects: "!@#$%^&" whatever the modifiers, Shift with "1" to "7".
std::optional<Page> page_for_key(const toolkit::KeyEvent& key);

// What `key` means in the current state (reads the record, changes nothing).
KeyAction action_for_key(const TuiApp& app, const toolkit::KeyEvent& key);

// Carries out an action; requests it makes go through the app's client.
KeyOutcome perform(TuiApp& app, const KeyAction& action);

inline KeyOutcome handle_key(TuiApp& app, const toolkit::KeyEvent& key) { return perform(app, action_for_key(app, key)); }

// Enter: completes a slash command or runs the prompt (see keys.cpp).
void submit_prompt(TuiApp& app);

// A frame was written whole to the terminal showing `shown` (nothing, when it could not be
// written whole): keys act on what it shows. A delete question it holds all of is asked by
// it, unless a key read before it (`key_waiting`) is still to be handled: that key answers it
// unasked.
void frame_written(TuiApp& app, const ShownFrame& shown, bool key_waiting);

// Whether a later key may act otherwise once this one is done (a new selection, page, question,
// prompt): the loop draws before it handles the next key, so the change is on the screen first.
bool changes_what_keys_act_on(const KeyAction& action);

// What the operator is told, once the console has ended, of an action it took: none when it was
// carried out; else whether it was not, or may not have been.
std::optional<std::string> outcome_at_quit(ActionInFlight& job);

// Once a cycle: shows the answer of a key action that has come (and says what became of one let
// go), and takes back a delete question whose time is over or whose status was replaced.
void settle_pending(TuiApp& app);

}  // namespace vimo::cli::tui::app
