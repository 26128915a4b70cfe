#pragma once
// The console's UI settings record, kept by the daemon ("settings.get" / "settings.set"),
// its value tables, and the Codex flags it chooses.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/json.hpp"

namespace vimo::cli::tui::model {

using json::Value;

struct EngineEntry {
  std::string_view label;
  std::string_view engine;
};
struct CodexModeEntry {
  std::string_view label;
  std::vector<std::string_view> flags;
};
struct CodexModelEntry {
  std::string_view label;
  std::string_view model;
};
struct CodexEffortEntry {
  std::string_view label;
  std::string_view effort;  // empty for "Auto"
};

extern const std::array<EngineEntry, 2> ENGINES;
extern const std::array<CodexModeEntry, 3> CODEX_MODES;
extern const std::array<CodexModelEntry, 5> CODEX_MODELS;
extern const std::array<CodexEffortEntry, 5> CODEX_EFFORTS;
extern const std::array<std::string_view, 10> THEMES;
extern const std::array<std::string_view, 4> BELL_MODES;

// Fields in declaration order, which is also the order of the array form. Indexes point into
// the tables above; after loading and after every change each lies within its table.
struct UiSettings {
  uint64_t default_engine = 1;
  uint64_t codex_mode = 0;
  uint64_t codex_model = 0;
  uint64_t codex_effort = 0;
  bool codex_alternate_screen = false;
  std::string codex_account_label = "default";
  bool advisor_enabled = false;
  bool advisor_defaults_initialized = false;
  uint64_t advisor_executioner_engine = 0;
  uint64_t advisor_executioner_codex_mode = 0;
  uint64_t advisor_executioner_codex_model = 1;
  uint64_t advisor_executioner_codex_effort = 0;
  uint64_t advisor_advisor_engine = 0;
  uint64_t advisor_advisor_codex_mode = 0;
  uint64_t advisor_advisor_codex_model = 0;
  uint64_t advisor_advisor_codex_effort = 3;
  bool random_tile_color = false;
  uint64_t default_theme = 0;
  uint8_t terminal_font_size = 13;
  bool cursor_blink = true;
  uint64_t bell_mode = 1;
  uint8_t grid_columns = 3;
  bool code_indexing_enabled = true;
  bool auto_activate_project = true;
  bool follow_transcript = true;
  bool compact_board = false;
  bool show_done_cards = true;
  bool human_events = true;

  // Strict decoding of the object or array form; throws json::ParseError. Unknown keys are
  // skipped; a repeated key (text form only: a parsed value has none), a wrong type, null,
  // an index that is not a non-negative integer, a u8 above 255, or an array longer than 28
  // fails the whole record.
  static UiSettings deserialize(const Value& v);
  static UiSettings deserialize_text(std::string_view text);

  // Brings every value within its range (the load rules).
  void normalize();

  // The JSON form: an object of all 28 keys.
  Value to_json() const;

  bool operator==(const UiSettings&) const = default;
};

inline constexpr size_t kUiSettingsKeyCount = 28;

// The record read from "settings.get", with what could not be used of the stored one.
struct LoadedSettings {
  UiSettings settings;
  std::vector<std::string> reset;  // keys whose stored value could not be used, in key order
  bool unusable = false;           // the stored value was neither an object nor an array
  bool array_form = false;         // the stored value was an array: it has no keys to merge over
};

// The record to use after "settings.get": `data` is the reply's data (null when the request
// failed or had none); no data or a null record gives the defaults. Each stored key is
// decoded on its own, so a value that cannot be used takes its default alone (and is named
// in `reset`) while every other stored value is kept; the result is normalised.
LoadedSettings settings_from_reply(const Value& data);

// The status line after a load that reset anything; none when every stored value was used.
std::optional<std::string> reset_notice(const LoadedSettings& loaded);

// The payload of "settings.set" that replaces the stored value: {"settings": the record}.
Value settings_set_payload(const UiSettings& s);
// The payload of "settings.set" that names only the changed keys, which the daemon merges over
// the record it stores: {"changes": changed}.
Value settings_change_payload(const Value& changed);

// The keys whose values differ from `from` to `to`, with their values in `to` (an object).
Value changed_settings(const UiSettings& from, const UiSettings& to);
// `base` with the keys of `changed` (as changed_settings gives them) taken over.
UiSettings with_changed_settings(const UiSettings& base, const Value& changed);

// The Codex flag arguments for one session, in order.
std::vector<std::string> codex_args(bool alternate_screen, uint64_t mode, uint64_t model, uint64_t effort);

// Gives the two advisor roles their first values, once per record (does not save).
void init_advisor_defaults(UiSettings& s);

// The engine name ("shell" or "codex") of an engine index; indexes past the table are Codex.
std::string_view engine_name(uint64_t index);

}  // namespace vimo::cli::tui::model
