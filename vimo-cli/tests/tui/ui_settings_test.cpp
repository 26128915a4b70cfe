#include <gtest/gtest.h>

#include "vimo/tui_settings/ui_settings.hpp"

namespace {

using namespace vimo::cli::tui_settings;
using vimo::json::parse;

UiSettings loaded(const std::string& settings_json) {
  return settings_from_reply(parse(R"({"settings": )" + settings_json + "}"));
}

TEST(UiSettings, DefaultsAndTheSortedKeys) {
  const UiSettings d;
  const auto j = d.to_json();
  ASSERT_EQ(j.size(), kUiSettingsKeyCount);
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
  UiSettings s = loaded(R"({"codex_model": 7, "grid_columns": 0, "terminal_font_size": 40, "unknown": [1]})");
  EXPECT_EQ(s.codex_model, 4u);
  EXPECT_EQ(s.grid_columns, 1);
  EXPECT_EQ(s.terminal_font_size, 24);
  EXPECT_EQ(s.default_engine, 1u);
  struct Case {
    const char* json;
    std::function<bool(const UiSettings&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"grid_columns": 200})", [](const UiSettings& x) { return x.grid_columns == 8; }},
      {R"({"terminal_font_size": 3})", [](const UiSettings& x) { return x.terminal_font_size == 9; }},
      {R"({"default_engine": 5})", [](const UiSettings& x) { return x.default_engine == 1; }},
      {R"({"default_engine": 0})", [](const UiSettings& x) { return x.default_engine == 0; }},
      {R"({"advisor_executioner_engine": 2, "advisor_advisor_engine": 9})",
       [](const UiSettings& x) { return x.advisor_executioner_engine == 0 && x.advisor_advisor_engine == 0; }},
      {R"({"codex_mode": 18446744073709551615, "advisor_advisor_codex_mode": 3, "advisor_executioner_codex_effort": 9})",
       [](const UiSettings& x) {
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

TEST(UiSettings, EveryFailureKeepsTheDefaults) {
  std::string array29 = "[";
  for (int i = 0; i < 29; ++i) array29 += i ? ",0" : "0";
  array29 += "]";
  const std::vector<std::string> failing = {
      R"({"codex_mode": -1})", R"({"codex_mode": 1.0})", R"({"codex_mode": 1e0})", R"({"codex_mode": "1"})",
      R"({"cursor_blink": null})", R"({"codex_account_label": null})", R"({"grid_columns": 300})",
      R"({"grid_columns": -1})", R"({"cursor_blink": 1})", R"({"codex_account_label": 5})",
      R"({"codex_model": 7, "grid_columns": true})", array29, "true", "3", R"("settings")",
  };
  const UiSettings defaults;
  for (const auto& json : failing) {
    EXPECT_THROW(UiSettings::deserialize(parse(json)), vimo::json::ParseError) << json;
    EXPECT_EQ(loaded(json), defaults) << json;
  }
  for (const char* reply : {"null", "[]", R"({})", R"({"settings": null})", R"("x")"})
    EXPECT_EQ(settings_from_reply(parse(reply)), defaults) << reply;
  // A key given twice can only be seen in the text itself.
  EXPECT_THROW(UiSettings::deserialize_text(R"({"codex_mode": 1, "codex_mode": 1})"), vimo::json::ParseError);
  EXPECT_EQ(UiSettings::deserialize_text(R"({"codex_mode": 1})").codex_mode, 1u);
}

TEST(UiSettings, RoundTripKeepsEveryKey) {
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
  const UiSettings back = UiSettings::deserialize_text(vimo::json::compact(s.to_json()));
  EXPECT_EQ(back, s);
  // The array form in declaration order reads the same record.
  std::string array = "[0,1,3,4,true,\" team \",true]";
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
  for (const Case& c : cases) EXPECT_EQ(codex_args(c.alt, c.mode, c.model, c.effort), c.expected);
}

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
  s.codex_mode = 2;
  init_advisor_defaults(s);
  s.codex_mode = 1;
  EXPECT_EQ(s, once);
  EXPECT_EQ(engine_name(0), "shell");
  EXPECT_EQ(engine_name(1), "codex");
  EXPECT_EQ(engine_name(7), "codex");
}

}  // namespace
