/*
 * Checks the stored UI settings on their way in and out: reading a record, bringing values into
 * range, writing it back, and deriving the command-line arguments for codex. Two readers treat the
 * same record differently. UiSettings::deserialize throws on the first thing it cannot use, while
 * settings_from_reply keeps what is usable, resets the rest and lists the reset keys so that
 * reset_notice can tell the user. Records may be objects or arrays; arrays depend on the
 * declaration order of the fields, whereas written objects have sorted keys.
 */
#include <gtest/gtest.h>

#include <functional>

#include "vimo/tui/model/ui_settings.hpp"

namespace {

using namespace vimo::cli::tui::model;
using vimo::json::parse;

// Puts the record where a daemon reply carries it. The text is pasted in as it is, so it must be
// valid JSON by itself.
LoadedSettings load(const std::string& settings_json) {
  return settings_from_reply(parse(R"({"settings": )" + settings_json + "}"));
}
// Drops the list of reset keys, for tests that look only at the resulting values.
UiSettings loaded(const std::string& settings_json) { return load(settings_json).settings; }

TEST(UiSettings, DefaultsAndTheSortedKeys) {
  const UiSettings d;
  const auto j = d.to_json();
  // Stops the test if a field was added without updating the count, before the long text
  // comparison makes that hard to see.
  ASSERT_EQ(j.size(), kUiSettingsKeyCount);
  // Pins both the key names and the defaults. Changing either alters what existing stored records
  // mean.
  EXPECT_EQ(vimo::json::compact(j),
            "{\"advisor_advisor_codex_effort\":3,\"advisor_advisor_codex_mode\":0,\"advisor_advisor_codex_model\":0,"
            "\"advisor_advisor_engine\":0,\"advisor_defaults_initialized\":false,\"advisor_enabled\":false,"
            "\"advisor_executioner_codex_effort\":0,\"advisor_executioner_codex_mode\":0,"
            "\"advisor_executioner_codex_model\":1,\"advisor_executioner_engine\":0,\"auto_activate_project\":true,"
            "\"bell_mode\":1,\"code_indexing_enabled\":true,\"codex_account_label\":\"default\","
            "\"codex_alternate_screen\":false,\"codex_effort\":0,\"codex_mode\":0,\"codex_model\":0,"
            "\"compact_board\":false,\"cursor_blink\":true,\"default_engine\":1,\"default_theme\":0,"
            "\"follow_transcript\":true,\"grid_columns\":3,\"human_events\":true,\"random_tile_color\":false,"
            "\"show_done_cards\":true,\"terminal_font_size\":13}");
  EXPECT_EQ(vimo::json::compact(settings_set_payload(d)), "{\"settings\":" + vimo::json::compact(j) + "}");
}

TEST(UiSettings, LoadNormalisesWhatDecodes) {
  // Values past the end of a range are held at the nearest limit, so model 7 becomes 4 and zero
  // columns become 1. The unknown key is ignored, and a key that is absent keeps its default.
  UiSettings s = loaded(R"({"codex_model": 7, "grid_columns": 0, "terminal_font_size": 40, "unknown": [1]})");
  EXPECT_EQ(s.codex_model, 4u);
  EXPECT_EQ(s.grid_columns, 1);
  EXPECT_EQ(s.terminal_font_size, 24);
  EXPECT_EQ(s.default_engine, 1u);
  struct Case {
    const char* json;
    std::function<bool(const UiSettings&)> check;
  };
  // Indexes and sizes are held at their limits, but an unknown engine returns to its default:
  // advisor engine 9 becomes 0, not the highest engine. An account label made only of white space,
  // the ideographic space included, becomes "default", while one with other text keeps its outer
  // spaces. A short array fills the first fields and leaves the others at their defaults.
  const std::vector<Case> cases = {
      {R"({"grid_columns": 200})", [](const UiSettings& x) { return x.grid_columns == 8; }},
      {R"({"terminal_font_size": 3})", [](const UiSettings& x) { return x.terminal_font_size == 9; }},
      {R"({"default_engine": 5})", [](const UiSettings& x) { return x.default_engine == 1; }},
      {R"({"default_engine": 0})", [](const UiSettings& x) { return x.default_engine == 0; }},
      {R"({"advisor_executioner_engine": 2, "advisor_advisor_engine": 9})",
       [](const UiSettings& x) { return x.advisor_executioner_engine == 0 && x.advisor_advisor_engine == 0; }},
      {R"({"codex_mode": 18446744073709551615, "advisor_advisor_codex_mode": 3, "advisor_executioner_codex_effort": 9})",
       [](const UiSettings& x) {
         // The stored mode is the largest unsigned 64-bit number, so it has to be read as
         // unsigned; through a signed type it would turn negative and could not be held at 2.
         return x.codex_mode == 2 && x.advisor_advisor_codex_mode == 2 && x.advisor_executioner_codex_effort == 4;
       }},
      {R"({"default_theme": 12, "bell_mode": 4})", [](const UiSettings& x) { return x.default_theme == 9 && x.bell_mode == 3; }},
      {R"({"codex_account_label": "   "})", [](const UiSettings& x) { return x.codex_account_label == "default"; }},
      {R"({"codex_account_label": "\u3000\t"})", [](const UiSettings& x) { return x.codex_account_label == "default"; }},
      {R"({"codex_account_label": "  work  "})", [](const UiSettings& x) { return x.codex_account_label == "  work  "; }},
      {R"([0, 2, 4])",
       [](const UiSettings& x) { return x.default_engine == 0 && x.codex_mode == 2 && x.codex_model == 4 && x.bell_mode == 1; }},
      {R"({"human_events": false, "compact_board": true})",
       [](const UiSettings& x) { return !x.human_events && x.compact_board && x.cursor_blink; }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.check(loaded(c.json))) << c.json;
}

TEST(UiSettings, TheStrictDecoderRefusesTheWholeRecord) {
  std::string array29 = "[";
  for (int i = 0; i < 29; ++i) array29 += i ? ",0" : "0";
  array29 += "]";
  const std::vector<std::string> failing = {
      R"({"codex_mode": -1})", R"({"codex_mode": 1.0})", R"({"codex_mode": 1e0})", R"({"codex_mode": "1"})",
      R"({"cursor_blink": null})", R"({"codex_account_label": null})", R"({"grid_columns": 300})",
      R"({"grid_columns": -1})", R"({"cursor_blink": 1})", R"({"codex_account_label": 5})",
      R"({"codex_model": 7, "grid_columns": true})", array29, "true", "3", R"("settings")",
  };
  // Numbers must be written as integers: 1.0 and 1e0 are refused although their value is whole.
  // Range matters at this stage too: 200 columns decode and are clamped later, but 300 do not
  // decode at all. One bad field is enough, so the record with a usable model and a boolean column
  // count also throws.
  for (const auto& json : failing) EXPECT_THROW(UiSettings::deserialize(parse(json)), vimo::json::ParseError) << json;
  // A key given twice can only be seen in the text itself.
  EXPECT_THROW(UiSettings::deserialize_text(R"({"codex_mode": 1, "codex_mode": 1})"), vimo::json::ParseError);
  // The same key given once is accepted, which ties the failure above to the repetition.
  EXPECT_EQ(UiSettings::deserialize_text(R"({"codex_mode": 1})").codex_mode, 1u);
}

// A single bad value must not cost the user all other preferences, so the loader judges fields one
// at a time where the strict decoder gives up on the record.
TEST(UiSettings, LoadResetsOnlyTheFieldsThatCannotBeUsed) {
  // Each case: the stored record, the keys reset, and a check that every usable stored value
  // was kept.
  struct Case {
    std::string json;
    std::vector<std::string> reset;
    std::function<bool(const UiSettings&)> kept;
  };
  // The reset keys come in declaration order, not in the order of the record: terminal_font_size
  // is listed before grid_columns although the record has them the other way round. The long array
  // has one element more than there are fields, and the loader ignores the surplus.
  const std::vector<Case> cases = {
      {R"({"grid_columns": 300, "default_theme": 5, "codex_mode": 1})", {"grid_columns"},
       [](const UiSettings& x) { return x.grid_columns == 3 && x.default_theme == 5 && x.codex_mode == 1; }},
      {R"({"codex_mode": -1, "codex_model": 2})", {"codex_mode"},
       [](const UiSettings& x) { return x.codex_mode == 0 && x.codex_model == 2; }},
      {R"({"codex_mode": 1.0, "cursor_blink": null, "bell_mode": 2})", {"codex_mode", "cursor_blink"},
       [](const UiSettings& x) { return x.codex_mode == 0 && x.cursor_blink && x.bell_mode == 2; }},
      {R"({"codex_account_label": 5, "human_events": false})", {"codex_account_label"},
       [](const UiSettings& x) { return x.codex_account_label == "default" && !x.human_events; }},
      {R"({"grid_columns": -1, "terminal_font_size": "13", "codex_effort": 3})", {"terminal_font_size", "grid_columns"},
       [](const UiSettings& x) { return x.grid_columns == 3 && x.terminal_font_size == 13 && x.codex_effort == 3; }},
      // Still normalised: an index past its table is held, not reset.
      {R"({"codex_model": 7, "grid_columns": true})", {"grid_columns"},
       [](const UiSettings& x) { return x.codex_model == 4 && x.grid_columns == 3; }},
      {R"([0, "two", 4])", {"codex_mode"},
       [](const UiSettings& x) { return x.default_engine == 0 && x.codex_mode == 0 && x.codex_model == 4; }},
      {"[0,1,3,4,true,\"me\",true,false,0,0,0,0,0,0,0,0,false,0,13,true,1,3,true,true,true,false,true,false,99]", {},
       [](const UiSettings& x) { return x.codex_model == 3 && !x.human_events && x.codex_account_label == "me"; }},
      {R"({"unknown": null, "compact_board": true})", {}, [](const UiSettings& x) { return x.compact_board; }},
  };
  for (const Case& c : cases) {
    const LoadedSettings l = load(c.json);
    EXPECT_EQ(l.reset, c.reset) << c.json;
    // Resetting fields does not make a record unusable; that flag is kept for records that are
    // neither an object nor an array.
    EXPECT_FALSE(l.unusable) << c.json;
    EXPECT_TRUE(c.kept(l.settings)) << c.json;
  }
  // The keys are joined in the loader's order, again not the record's.
  EXPECT_EQ(reset_notice(load(R"({"grid_columns": 300, "cursor_blink": null})")),
            "Settings reset to defaults: cursor_blink, grid_columns");
  // Nothing was reset, so there is no notice at all, not an empty one.
  EXPECT_EQ(reset_notice(load(R"({"grid_columns": 4})")), std::nullopt);

  // No record at all keeps the defaults without a word; a record of another type is named.
  const UiSettings defaults;
  // A null record counts as no record, which is what a fresh installation would look like, so the
  // user is not told about a loss that did not happen.
  for (const char* reply : {"null", "[]", R"({})", R"({"settings": null})", R"("x")"}) {
    const LoadedSettings l = settings_from_reply(parse(reply));
    EXPECT_EQ(l.settings, defaults) << reply;
    EXPECT_EQ(reset_notice(l), std::nullopt) << reply;
  }
  // Here something was stored but none of it can be read, so the notice says that all settings are
  // at their defaults instead of listing each key.
  for (const char* record : {"true", "3", R"("settings")"}) {
    const LoadedSettings l = load(record);
    EXPECT_EQ(l.settings, defaults) << record;
    EXPECT_EQ(reset_notice(l), "Stored settings could not be read; all settings are at their defaults.") << record;
  }
}

TEST(UiSettings, RoundTripKeepsEveryKey) {
  // The values differ from the defaults and lie within their ranges, several at the upper limit,
  // so a key lost on the way or a limit set too low shows up as a difference.
  UiSettings s;
  s.default_engine = 0;
  s.codex_mode = 1;
  s.codex_model = 3;
  s.codex_effort = 4;
  s.codex_alternate_screen = true;
  s.codex_account_label = " team ";
  s.advisor_enabled = true;
  s.default_theme = 9;
  s.terminal_font_size = 24;
  s.grid_columns = 8;
  s.human_events = false;
  // Goes through the text, not the JSON value, so writing, parsing and the check for repeated keys
  // are all covered.
  const UiSettings back = UiSettings::deserialize_text(vimo::json::compact(s.to_json()));
  EXPECT_EQ(back, s);
  // The array form in declaration order reads the same record.
  std::string array = "[0,1,3,4,true,\" team \",true]";
  // Position alone assigns the values: index 3 is the effort and index 5 the label. Moving a field
  // in the declaration would therefore change the meaning of stored arrays.
  UiSettings a = UiSettings::deserialize(parse(array));
  EXPECT_EQ(a.codex_account_label, " team ");
  EXPECT_TRUE(a.advisor_enabled);
  EXPECT_EQ(a.codex_effort, 4u);
}

TEST(UiSettings, CodexArgs) {
  using V = std::vector<std::string>;
  struct Case {
    bool alt;
    uint64_t mode, model, effort;
    V expected;
  };
  // The alternate-screen flag comes first and appears only when that screen is off. Mode 1 alone
  // adds the approval and sandbox arguments; modes 0 and 2 give the same list without them. The
  // model is named even at index 0, but effort 0 adds nothing and leaves the choice to codex. The
  // inner quotes are part of the argument.
  const std::vector<Case> cases = {
      {false, 0, 0, 0, {"--no-alt-screen", "-c", "shell_environment_policy.inherit=all", "-c", "model=\"gpt-5.5\""}},
      {true, 1, 3, 4,
       {"-c", "shell_environment_policy.inherit=all", "--ask-for-approval", "never", "--sandbox", "danger-full-access",
        "-c", "model=\"gpt-5.3-codex\"", "-c", "model_reasoning_effort=\"xhigh\""}},
      {false, 2, 0, 0, {"--no-alt-screen", "-c", "shell_environment_policy.inherit=all", "-c", "model=\"gpt-5.5\""}},
      {true, 0, 1, 1, {"-c", "shell_environment_policy.inherit=all", "-c", "model=\"gpt-5.4\"", "-c", "model_reasoning_effort=\"low\""}},
      {true, 0, 2, 2, {"-c", "shell_environment_policy.inherit=all", "-c", "model=\"gpt-5.4-mini\"", "-c", "model_reasoning_effort=\"medium\""}},
      {true, 0, 4, 3, {"-c", "shell_environment_policy.inherit=all", "-c", "model=\"gpt-5.2\"", "-c", "model_reasoning_effort=\"high\""}},
  };
  // Whole lists are compared, so order counts: each option must be directly followed by its value.
  for (const Case& c : cases) EXPECT_EQ(codex_args(c.alt, c.mode, c.model, c.effort), c.expected);
}

// The first call copies the user's codex choices to the executioner, while the advisor keeps its
// own mode 0, model 0 and effort 3. The flag set at the end makes later calls do nothing.
TEST(UiSettings, AdvisorDefaultsRunOnce) {
  UiSettings s;
  s.codex_mode = 1;
  s.codex_model = 2;
  s.codex_effort = 4;
  init_advisor_defaults(s);
  EXPECT_EQ(std::make_tuple(s.advisor_executioner_codex_mode, s.advisor_executioner_codex_model,
                            s.advisor_executioner_codex_effort),
            std::make_tuple(1u, 2u, 4u));
  EXPECT_EQ(std::make_tuple(s.advisor_advisor_codex_mode, s.advisor_advisor_codex_model, s.advisor_advisor_codex_effort),
            std::make_tuple(0u, 0u, 3u));
  EXPECT_TRUE(s.advisor_defaults_initialized);
  const UiSettings once = s;
  // The mode is changed only for the second call and then put back. Had that call copied again,
  // the executioner's mode would be 2 and the comparison would fail; putting it back leaves that
  // as the one possible difference.
  s.codex_mode = 2;
  init_advisor_defaults(s);
  s.codex_mode = 1;
  EXPECT_EQ(s, once);
  EXPECT_EQ(engine_name(0), "shell");
  EXPECT_EQ(engine_name(1), "codex");
  // An index outside the table is named like engine 1, so a name is returned for it as well.
  EXPECT_EQ(engine_name(7), "codex");
}

}  // namespace
