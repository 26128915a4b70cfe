// Session spawning and project prompts: "/spawn" and "/codex" payloads, single agents and
// advisor pairs with their requests in order, and where a failing step stops the pair.
#include <gtest/gtest.h>

#include <unistd.h>

#include "tui/app/fake_daemon.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/tui/app/commands.hpp"

namespace vimo::cli::tui::app::testing {

using namespace vimo::cli::tui::model;
namespace {

using json::Value;

std::string cwd_text() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

Value flags(std::vector<std::string> f) { return Value(std::move(f)); }

class SpawnTest : public FakeDaemonTest {
 protected:
  // The advisor pair saves the settings, which a console may do only once it has read them.
  SpawnTest() : app_(make_app()) { app_->settings_loaded = true; }

  template <typename F>
  std::string attempt(F&& f) {
    try {
      return f();
    } catch (const Error& e) {
      return "ERR: " + e.message();
    }
  }
  std::string slash(std::string_view line) { return attempt([&] { return execute_slash_command(*app_, line); }); }
  std::string prompt(std::string_view text) { return attempt([&] { return submit_project_prompt(*app_, text); }); }
  // The logged requests as JSON values.
  std::vector<Value> requests() {
    std::vector<Value> out;
    for (const std::string& line : take_log()) out.push_back(json::parse(line));
    return out;
  }
  static Value request(std::string_view kind, Value payload) { return Value{{"kind", kind}, {"payload", std::move(payload)}}; }

  std::unique_ptr<TuiApp> app_;
};

TEST_F(SpawnTest, SpawnAndCodex) {
  start_daemon(R"({"session.spawn": {"data": {"session": {"id": "0123456789ab", "grid_row": 0, "grid_col": 0}}}})");
  EXPECT_EQ(slash("/spawn"), "Usage: /spawn <prompt or command>");
  EXPECT_EQ(slash("/codex"), "Usage: /codex <prompt or command>");
  EXPECT_EQ(requests(), std::vector<Value>{});

  EXPECT_EQ(slash("/spawn ls   -la"), "Spawned 01234567");
  app_->active_project_root = "/p/app";
  app_->settings.codex_mode = 1;
  EXPECT_EQ(slash("/codex fix the tests"), "Spawned 01234567");
  app_->settings.codex_alternate_screen = true;
  app_->settings.codex_mode = 0;
  app_->settings.codex_model = 3;
  app_->settings.codex_effort = 4;
  EXPECT_EQ(slash("/codex again"), "Spawned 01234567");
  EXPECT_EQ(requests(),
            (std::vector<Value>{
                request("session.spawn", {{"engine", "shell"}, {"prompt", "ls -la"}, {"command", "ls -la"},
                                          {"cwd", cwd_text()}, {"project_root", nullptr}, {"flags", Value::array()},
                                          {"env", Value::array()}}),
                request("session.spawn",
                        {{"engine", "codex"}, {"prompt", "fix the tests"}, {"command", "fix the tests"}, {"cwd", "/p/app"},
                         {"project_root", "/p/app"},
                         {"flags", flags({"--no-alt-screen", "-c", "shell_environment_policy.inherit=all",
                                          "--ask-for-approval", "never", "--sandbox", "danger-full-access", "-c",
                                          "model=\"gpt-5.5\""})},
                         {"env", Value::array()}}),
                request("session.spawn",
                        {{"engine", "codex"}, {"prompt", "again"}, {"command", "again"}, {"cwd", "/p/app"},
                         {"project_root", "/p/app"},
                         {"flags", flags({"-c", "shell_environment_policy.inherit=all", "-c", "model=\"gpt-5.3-codex\"",
                                          "-c", "model_reasoning_effort=\"xhigh\""})},
                         {"env", Value::array()}}),
            }));
}

TEST_F(SpawnTest, SingleAgentInTheSelectedProject) {
  start_daemon(R"({"session.spawn": {"data": {"session_id": "s-0123456789"}}, "project.use": {"data": {}}})");
  EXPECT_EQ(prompt("hello"), "ERR: No selected project.");
  app_->projects = {{"p1", "one", "/p/one"}, {"p2", "two", "/p/two"}};
  app_->project_selected = 1;
  app_->settings.default_engine = 0;
  app_->settings.auto_activate_project = false;
  const std::string long_text = std::string(100, 'x');
  EXPECT_EQ(prompt(long_text), "Spawned s-012345 in two");
  EXPECT_EQ(app_->active_project_root, std::nullopt);
  app_->settings.default_engine = 1;
  app_->settings.auto_activate_project = true;
  EXPECT_EQ(prompt("build it"), "Spawned s-012345 in two");
  EXPECT_EQ(app_->active_project_root, "/p/two");
  EXPECT_EQ(requests(),
            (std::vector<Value>{
                request("session.spawn",
                        {{"engine", "shell"}, {"prompt", long_text}, {"command", long_text}, {"cwd", "/p/two"},
                         {"project_id", "p2"}, {"project_root", "/p/two"},
                         {"title", "shell: " + std::string(72, 'x') + "..."}, {"flags", Value::array()},
                         {"env", Value::array()}}),
                request("project.use", {{"target", "p2"}}),
                request("session.spawn",
                        {{"engine", "codex"}, {"prompt", "build it"}, {"command", "build it"}, {"cwd", "/p/two"},
                         {"project_id", "p2"}, {"project_root", "/p/two"}, {"title", "codex: build it"},
                         {"flags", flags({"--no-alt-screen", "-c", "shell_environment_policy.inherit=all", "-c",
                                          "model=\"gpt-5.5\""})},
                         {"env", Value::array()}}),
            }));
}

TEST_F(SpawnTest, AdvisorPairRequestsInOrder) {
  start_daemon(R"({"project.use": {"data": {}}, "settings.get": {"data": {}}, "settings.set": {"data": {}}, "advisor.link": {"data": {}},
                   "session.spawn": [{"data": {"session": {"id": "exec-0123456789", "grid_row": 1, "grid_col": 2}}},
                                     {"data": {"session_id": "adv-0123456789"}}]})");
  app_->projects = {{"p1", "app", "/p/app"}};
  app_->settings.default_engine = 0;  // the pair is Codex whatever the default engine
  app_->settings.advisor_enabled = true;
  app_->settings.codex_mode = 1;
  app_->settings.codex_model = 2;
  app_->settings.codex_effort = 4;
  const std::string text = std::string(80, 'y');
  EXPECT_EQ(prompt(text), "Spawned advisor pair exec-012 + adv-0123 in app");
  EXPECT_TRUE(app_->settings.advisor_defaults_initialized);
  EXPECT_EQ(app_->settings.advisor_executioner_codex_model, 2u);
  // Only what differs from the record as stored (the defaults) is saved.
  const Value saved = model::settings_change_payload(model::changed_settings(model::UiSettings{}, app_->settings));
  EXPECT_EQ(saved["changes"]["advisor_defaults_initialized"], true);
  EXPECT_FALSE(saved["changes"].contains("grid_columns"));
  EXPECT_EQ(requests(),
            (std::vector<Value>{
                request("project.use", {{"target", "p1"}}),
                request("settings.set", saved),
                request("session.spawn",
                        {{"engine", "codex"}, {"prompt", executioner_prompt(text)}, {"command", text}, {"cwd", "/p/app"},
                         {"project_id", "p1"}, {"project_root", "/p/app"},
                         {"title", "codex: " + std::string(72, 'y') + "..."},
                         {"flags", flags({"--no-alt-screen", "-c", "shell_environment_policy.inherit=all",
                                          "--ask-for-approval", "never", "--sandbox", "danger-full-access", "-c",
                                          "model=\"gpt-5.4-mini\"", "-c", "model_reasoning_effort=\"xhigh\""})},
                         {"env", Value::array()}}),
                request("session.spawn",
                        {{"engine", "codex"}, {"prompt", advisor_prompt(text, "exec-0123456789", "[1, 2]")},
                         {"command", text}, {"cwd", "/p/app"}, {"project_id", "p1"}, {"project_root", "/p/app"},
                         {"title", "Advisor: " + std::string(72, 'y')},
                         {"flags", flags({"--no-alt-screen", "-c", "shell_environment_policy.inherit=all", "-c",
                                          "model=\"gpt-5.5\"", "-c", "model_reasoning_effort=\"high\""})},
                         {"env", Value::array()}}),
                request("advisor.link", {{"advisor_id", "adv-0123456789"}, {"executioner_id", "exec-0123456789"}}),
            }));

  // A later pair saves again and keeps the roles as they now are.
  app_->settings.advisor_executioner_codex_model = 0;
  app_->settings.auto_activate_project = false;
  EXPECT_EQ(prompt("z"), "Spawned advisor pair adv-0123 + adv-0123 in app");
  const std::vector<Value> again = requests();
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[0], request("settings.set", model::settings_change_payload(
                                                  {{"advisor_executioner_codex_model", 0}, {"auto_activate_project", false}})));
  // Without a grid position in the reply, the advisor is told the executioner's id.
  EXPECT_EQ(again[2]["payload"]["prompt"], advisor_prompt("z", "adv-0123456789", "adv-0123456789"));
}

TEST_F(SpawnTest, PromptTexts) {
  EXPECT_EQ(executioner_prompt("T"),
            "You are the executioner in Vimo Advisor mode.\n\nUser task:\nT\n\nRules:\n"
            "- Do not plan the whole task.\n- Wait for the advisor.\n- Execute exactly one advisor step at a time.\n"
            "- Keep replies short: result, key output, blocker.\n- Do not ask the user unless the advisor tells you to.\n"
            "\nReply with: READY");
  EXPECT_EQ(advisor_prompt("T", "E", "[1, 2]"),
            "You are the advisor in Vimo Advisor mode.\n\nUser task:\nT\n\nExecutioner:\n- UUID: E\n- Grid: [1, 2]\n\n"
            "Workflow:\n- You decide the plan.\n- The executioner does the work.\n- Send one tiny step at a time.\n"
            "- Prefer under 240 characters.\n- Wait for relay output before the next step.\n"
            "- Prefer `vimo_send` / `vimo_read` MCP tools if available.\n"
            "- Otherwise use `vimo-send E \"<step>\"` and `vimo-read E --tail 80`.\n"
            "- Do not edit files, run tests, or execute project commands yourself.\n"
            "- If relay output is clipped, ask with `vimo-read E --tail 160`.\n\n"
            "First step: tell the executioner the smallest useful action.");
  EXPECT_EQ(spawned_session_id(json::parse(R"({"session_id": 5, "session": {"id": "x"}})")), std::nullopt);
  EXPECT_EQ(spawned_session_id(json::parse(R"({"session": {"id": "x"}})")), "x");
  EXPECT_EQ(spawned_session_id(Value()), std::nullopt);
}

TEST_F(SpawnTest, AdvisorPairStopsAtTheFirstFailure) {
  struct Case {
    std::string script;
    std::string error;
    std::vector<std::string> kinds;  // the requests made
  };
  const std::vector<Case> cases = {
      {R"({"settings.get": {"data": {}}, "settings.set": {"error": {"code": "runtime_error", "message": "store locked"}}})",
       "ERR: server error [runtime_error]: store locked", {"settings.set"}},
      {R"({"settings.set": {"close": true}})",
       "ERR: The settings may have been saved, and no session was spawned: i/o error: failed to fill whole buffer",
       {"settings.set"}},
      {R"({"settings.get": {"data": {}}, "settings.set": {"data": {}}, "session.spawn": {"data": {"session": {"title": "no id"}}}})",
       "ERR: executioner spawn response did not include a session id", {"settings.set", "session.spawn"}},
      {R"({"settings.get": {"data": {}}, "settings.set": {"data": {}}, "session.spawn": [{"data": {"session_id": "e1"}},
           {"error": {"code": "runtime_error", "message": "engine refused"}}]})",
       "ERR: server error [runtime_error]: engine refused", {"settings.set", "session.spawn", "session.spawn"}},
      {R"({"settings.get": {"data": {}}, "settings.set": {"data": {}}, "session.spawn": [{"data": {"session_id": "e1"}}, {"data": {}}]})",
       "ERR: advisor spawn response did not include a session id", {"settings.set", "session.spawn", "session.spawn"}},
      {R"({"settings.get": {"data": {}}, "settings.set": {"data": {}}, "session.spawn": [{"data": {"session_id": "e1"}}, {"data": {"session_id": "a1"}}],
           "advisor.link": {"error": {"code": "runtime_error", "message": "advisor session a1 is not live"}}})",
       "ERR: server error [runtime_error]: advisor session a1 is not live",
       {"settings.set", "session.spawn", "session.spawn", "advisor.link"}},
  };
  for (const Case& c : cases) {
    start_daemon(c.script);
    app_->projects = {{"p1", "app", "/p/app"}};
    app_->settings.advisor_enabled = true;
    app_->settings.auto_activate_project = false;
    EXPECT_EQ(prompt("task"), c.error) << c.script;
    std::vector<std::string> kinds;
    for (const Value& r : requests()) kinds.push_back(r["kind"]);
    EXPECT_EQ(kinds, c.kinds) << c.script;
    stop_daemon();
  }
}

}  // namespace
}  // namespace vimo::cli::tui::app::testing
