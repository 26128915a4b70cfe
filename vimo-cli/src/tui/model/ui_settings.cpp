/*
 * Holds the console's settings: the choice tables, the reading and writing of the stored record,
 * and the Codex arguments built from it. One macro list of keys drives the strict decoder, the
 * JSON writer and the key-by-key reader, so the three agree on names and types.
 * settings_from_reply is the tolerant way in: it reads what it can, notes the keys it had to reset
 * and normalizes the result. Most settings are indices into the tables, so the order of entries is
 * part of the stored format.
 */
#include "vimo/tui/model/ui_settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vimo/text.hpp"

namespace vimo::cli::tui::model {

// Position is meaning here: settings store 0 or 1, and engine_name and normalize are written for
// exactly these two entries.
const std::array<EngineEntry, 2> ENGINES{{{"Shell", "shell"}, {"Codex", "codex"}}};
// The first and last modes add no flags, so codex_args gives the same arguments for both.
const std::array<CodexModeEntry, 3> CODEX_MODES{{
    {"Default permissions", {}},
    {"Full access", {"--ask-for-approval", "never", "--sandbox", "danger-full-access"}},
    {"Custom config", {}},
}};
const std::array<CodexModelEntry, 5> CODEX_MODELS{{
    {"GPT-5.5", "gpt-5.5"},
    {"GPT-5.4", "gpt-5.4"},
    {"GPT-5.4-Mini", "gpt-5.4-mini"},
    {"GPT-5.3-Codex", "gpt-5.3-codex"},
    {"GPT-5.2", "gpt-5.2"},
}};
// The empty value at index 0 is not passed on: codex_args leaves the effort override out for it.
const std::array<CodexEffortEntry, 5> CODEX_EFFORTS{{
    {"Auto", ""}, {"Low", "low"}, {"Medium", "medium"}, {"High", "high"}, {"Extra high", "xhigh"},
}};
// normalize limits the theme to 9 and the bell mode to 3, the last positions of these two tables.
// A longer table needs its limit raised there too, or the new entries cannot be selected.
const std::array<std::string_view, 10> THEMES{"Ember", "Vimo Dark",      "Copper", "Mac Pro",     "Solarized Dark",
                                              "Dracula", "Nord",         "Monokai", "Tokyo Night", "Gruvbox"};
const std::array<std::string_view, 4> BELL_MODES{"Off", "Audible", "Visual", "Audible + visual"};

namespace {

using json::Reader;

// The record's keys in declaration order: name, then how the value is read and written.
#define VIMO_UI_SETTINGS_FIELDS(X)          \
  X(default_engine, index)                  \
  X(codex_mode, index)                      \
  X(codex_model, index)                     \
  X(codex_effort, index)                    \
  X(codex_alternate_screen, boolean)        \
  X(codex_account_label, string)            \
  X(advisor_enabled, boolean)               \
  X(advisor_defaults_initialized, boolean)  \
  X(advisor_executioner_engine, index)      \
  X(advisor_executioner_codex_mode, index)  \
  X(advisor_executioner_codex_model, index) \
  X(advisor_executioner_codex_effort, index)\
  X(advisor_advisor_engine, index)          \
  X(advisor_advisor_codex_mode, index)      \
  X(advisor_advisor_codex_model, index)     \
  X(advisor_advisor_codex_effort, index)    \
  X(random_tile_color, boolean)             \
  X(default_theme, index)                   \
  X(terminal_font_size, u8)                 \
  X(cursor_blink, boolean)                  \
  X(bell_mode, index)                       \
  X(grid_columns, u8)                       \
  X(code_indexing_enabled, boolean)         \
  X(auto_activate_project, boolean)         \
  X(follow_transcript, boolean)             \
  X(compact_board, boolean)                 \
  X(show_done_cards, boolean)               \
  X(human_events, boolean)

void read_index(Reader& r, uint64_t& out) { out = r.u64("u64"); }
void read_u8(Reader& r, uint8_t& out) {
  const uint64_t v = r.u64("u8");
  // Checked before the cast, which would otherwise turn 300 into 44 without notice.
  if (v > 255) r.fail_here(fmt::format("invalid value: integer `{}`, expected u8", v));
  out = uint8_t(v);
}
void read_boolean(Reader& r, bool& out) { out = r.boolean(); }
void read_string(Reader& r, std::string& out) { out = r.string(); }

UiSettings decode(Reader& r) {
  UiSettings s;
// Expands once per key: grid_columns with u8 becomes a field named "grid_columns" that calls
// read_u8 on s.grid_columns. The lambdas hold s by reference, so they may run only while this
// function does.
#define VIMO_FIELD(name, kind) json::Field{#name, false, [&s](Reader& x) { read_##kind(x, s.name); }},
  json::decode_record(r, "UiSettings", {VIMO_UI_SETTINGS_FIELDS(VIMO_FIELD)}, 0);
#undef VIMO_FIELD
  return s;
}

}  // namespace

// Reads the record as a whole and does not normalize it, so indices may still lie outside their
// tables afterwards.
UiSettings UiSettings::deserialize(const Value& v) {
  return json::decode_value(v, [](Reader& r) { return decode(r); });
}

UiSettings UiSettings::deserialize_text(std::string_view text) {
  return json::decode(text, [](Reader& r) { return decode(r); });
}

// Pulls each value into the range its table or control accepts, such as codex_mode 7 to 2. It has
// to run after reading stored values and before they are used as plain indices.
void UiSettings::normalize() {
  if (default_engine != 0) default_engine = 1;
  for (uint64_t* mode : {&codex_mode, &advisor_executioner_codex_mode, &advisor_advisor_codex_mode})
    *mode = std::min<uint64_t>(*mode, 2);
  for (uint64_t* v : {&codex_model, &codex_effort, &advisor_executioner_codex_model,
                      &advisor_executioner_codex_effort, &advisor_advisor_codex_model, &advisor_advisor_codex_effort})
    *v = std::min<uint64_t>(*v, 4);
  // Both are fixed at 0 whatever was stored, the same value init_advisor_defaults sets.
  advisor_executioner_engine = 0;
  advisor_advisor_engine = 0;
  default_theme = std::min<uint64_t>(default_theme, 9);
  bell_mode = std::min<uint64_t>(bell_mode, 3);
  // Out-of-range sizes move to the nearer limit: 0 becomes 9 and 200 becomes 24.
  terminal_font_size = std::clamp<uint8_t>(terminal_font_size, 9, 24);
  grid_columns = std::clamp<uint8_t>(grid_columns, 1, 8);
  if (text::trim(codex_account_label).empty()) codex_account_label = "default";
}

// The member names themselves become the JSON keys, so renaming a member changes the stored
// format.
Value UiSettings::to_json() const {
  Value out = Value::object();
#define VIMO_FIELD(name, kind) out[#name] = name;
  VIMO_UI_SETTINGS_FIELDS(VIMO_FIELD)
#undef VIMO_FIELD
  return out;
}

namespace {

// The function is a plain pointer without captures, so the settings to write into are passed on
// each call.
struct FieldReader {
  std::string_view name;
  void (*read)(Reader&, UiSettings&);
};

// The same keys and readers as the record decoder, one key at a time.
constexpr std::array<FieldReader, kUiSettingsKeyCount> kFieldReaders{{
#define VIMO_FIELD(name, kind) FieldReader{#name, [](Reader& r, UiSettings& s) { read_##kind(r, s.name); }},
    VIMO_UI_SETTINGS_FIELDS(VIMO_FIELD)
#undef VIMO_FIELD
}};

// One stored value into its field; false (the field untouched) when it cannot be used.
bool read_field(const FieldReader& field, const Value& value, UiSettings& s) {
  // Reading goes into a copy that replaces s only on success, so a value that fails partway leaves
  // no trace.
  UiSettings candidate = s;
  try {
    json::decode_value(value, [&](Reader& r) { field.read(r, candidate); });
  } catch (const json::ParseError&) {
    return false;
  }
  s = std::move(candidate);
  return true;
}

}  // namespace

// Starts from defaults and overlays whatever is usable. A missing or null "settings" gives plain
// defaults and no notice; an object is read by key, an array by position, and any other type is
// marked unusable.
LoadedSettings settings_from_reply(const Value& data) {
  LoadedSettings out;
  if (!data.is_object()) return out;
  const auto it = data.find("settings");
  if (it == data.end() || it->is_null()) return out;
  const Value& stored = *it;
  if (stored.is_object()) {
    for (const FieldReader& field : kFieldReaders) {
      const auto v = stored.find(std::string(field.name));
      // An absent key keeps its default and is not reported; only a key that is present but
      // unreadable goes into reset.
      if (v != stored.end() && !read_field(field, *v, out.settings)) out.reset.emplace_back(field.name);
    }
  } else if (stored.is_array()) {
    // Element i belongs to the i-th key of the macro list, so inserting or reordering keys there
    // changes how such an array is read.
    out.array_form = true;
    // Elements past the last key hold nothing the record can use.
    for (size_t i = 0; i < stored.size() && i < kFieldReaders.size(); ++i)
      if (!read_field(kFieldReaders[i], stored[i], out.settings)) out.reset.emplace_back(kFieldReaders[i].name);
  } else {
    out.unusable = true;
  }
  // Clamping is not reported: grid_columns 12 becomes 8 without notice, while 300 does not fit u8
  // and is listed in reset.
  out.settings.normalize();
  return out;
}

// The unusable case is tested first because no key names are collected for it, and an empty list
// would otherwise mean there is nothing to report.
std::optional<std::string> reset_notice(const LoadedSettings& loaded) {
  if (loaded.unusable) return "Stored settings could not be read; all settings are at their defaults.";
  if (loaded.reset.empty()) return std::nullopt;
  std::string names;
  for (const std::string& n : loaded.reset) names += (names.empty() ? "" : ", ") + n;
  return "Settings reset to defaults: " + names;
}

// Carries the complete record under "settings", whereas settings_change_payload sends only the
// given keys under "changes".
Value settings_set_payload(const UiSettings& s) {
  Value payload = Value::object();
  payload["settings"] = s.to_json();
  return payload;
}

Value settings_change_payload(const Value& changed) {
  Value payload = Value::object();
  payload["changes"] = changed;
  return payload;
}

// Both records hold the same keys, so the result is the keys whose values differ: moving only
// bell_mode from 0 to 2 gives an object with bell_mode 2. Equal settings give an empty object.
Value changed_settings(const UiSettings& from, const UiSettings& to) {
  const Value before = from.to_json();
  const Value after = to.to_json();
  Value changed = Value::object();
  for (auto it = after.begin(); it != after.end(); ++it) {
    const auto was = before.find(it.key());
    if (was == before.end() || *was != *it) changed[it.key()] = *it;
  }
  return changed;
}

UiSettings with_changed_settings(const UiSettings& base, const Value& changed) {
  Value record = base.to_json();
  for (auto it = changed.begin(); it != changed.end(); ++it) record[it.key()] = *it;
  // Going through the tolerant reader checks and normalizes the merged record. A changed value
  // that cannot be read therefore gives that field's default, not the value from base, and unknown
  // keys are ignored.
  return settings_from_reply(Value{{"settings", std::move(record)}}).settings;
}

// Builds the Codex command-line arguments. The indices are limited here as well, so settings that
// were not normalized cannot read past a table.
std::vector<std::string> codex_args(bool alternate_screen, uint64_t mode, uint64_t model, uint64_t effort) {
  std::vector<std::string> args;
  if (!alternate_screen) args.emplace_back("--no-alt-screen");
  args.emplace_back("-c");
  args.emplace_back("shell_environment_policy.inherit=all");
  for (std::string_view f : CODEX_MODES[std::min<uint64_t>(mode, CODEX_MODES.size() - 1)].flags) args.emplace_back(f);
  args.emplace_back("-c");
  // The quotes are part of the argument: model index 0 yields model="gpt-5.5".
  args.push_back(fmt::format("model=\"{}\"", CODEX_MODELS[std::min<uint64_t>(model, CODEX_MODELS.size() - 1)].model));
  if (effort != 0) {
    args.emplace_back("-c");
    args.push_back(fmt::format("model_reasoning_effort=\"{}\"",
                               CODEX_EFFORTS[std::min<uint64_t>(effort, CODEX_EFFORTS.size() - 1)].effort));
  }
  return args;
}

// Fills the advisor settings once, guarded by the flag. The executioner copies the Codex choices
// as they are at that moment and does not follow later changes to them.
void init_advisor_defaults(UiSettings& s) {
  if (s.advisor_defaults_initialized) return;
  s.advisor_executioner_engine = 0;
  s.advisor_executioner_codex_mode = s.codex_mode;
  s.advisor_executioner_codex_model = s.codex_model;
  s.advisor_executioner_codex_effort = s.codex_effort;
  s.advisor_advisor_engine = 0;
  s.advisor_advisor_codex_mode = 0;
  s.advisor_advisor_codex_model = 0;
  // Position 3 in CODEX_EFFORTS is "high".
  s.advisor_advisor_codex_effort = 3;
  s.advisor_defaults_initialized = true;
}

// Any index other than 0 names the second engine, as in normalize, so no index reads outside the
// table.
std::string_view engine_name(uint64_t index) { return index == 0 ? ENGINES[0].engine : ENGINES[1].engine; }

}  // namespace vimo::cli::tui::model
