// Starting sessions: "/spawn" and "/codex" in the active project, and prompts typed on the
// Projects page, which start one agent or an advisor pair in the selected project.
#include <fmt/format.h>

#include "tui/app/command_support.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"
#include "vimo/tui/app/commands.hpp"
#include "vimo/tui/model/panels.hpp"

namespace vimo::cli::tui::app {

using json::Value;
using model::codex_args;

std::optional<std::string> spawned_session_id(const Value& data) {
  if (const Value* id = json::member(data, "session_id")) {
    if (id->is_string()) return id->get<std::string>();
    return std::nullopt;
  }
  if (const Value* session = json::object_member(data, "session"))
    if (const auto id = json::string_member(*session, "id")) return std::string(*id);
  return std::nullopt;
}

std::string executioner_prompt(std::string_view task) {
  return fmt::format(
      "You are the executioner in Vimo Advisor mode.\n"
      "\n"
      "User task:\n"
      "{}\n"
      "\n"
      "Rules:\n"
      "- Do not plan the whole task.\n"
      "- Wait for the advisor.\n"
      "- Execute exactly one advisor step at a time.\n"
      "- Keep replies short: result, key output, blocker.\n"
      "- Do not ask the user unless the advisor tells you to.\n"
      "\n"
      "Reply with: READY",
      task);
}

std::string advisor_prompt(std::string_view task, std::string_view executioner_id, std::string_view grid) {
  return fmt::format(
      "You are the advisor in Vimo Advisor mode.\n"
      "\n"
      "User task:\n"
      "{0}\n"
      "\n"
      "Executioner:\n"
      "- UUID: {1}\n"
      "- Grid: {2}\n"
      "\n"
      "Workflow:\n"
      "- You decide the plan.\n"
      "- The executioner does the work.\n"
      "- Send one tiny step at a time.\n"
      "- Prefer under 240 characters.\n"
      "- Wait for relay output before the next step.\n"
      "- Prefer `vimo_send` / `vimo_read` MCP tools if available.\n"
      "- Otherwise use `vimo-send {1} \"<step>\"` and `vimo-read {1} --tail 80`.\n"
      "- Do not edit files, run tests, or execute project commands yourself.\n"
      "- If relay output is clipped, ask with `vimo-read {1} --tail 160`.\n"
      "\n"
      "First step: tell the executioner the smallest useful action.",
      task, executioner_id, grid);
}

namespace {

constexpr size_t kTitleChars = 72;

Value flags_value(const std::vector<std::string>& flags) {
  Value out = Value::array();
  for (const std::string& f : flags) out.push_back(f);
  return out;
}

Value codex_flags(const model::UiSettings& s, uint64_t mode, uint64_t model, uint64_t effort) {
  return flags_value(model::codex_args(s.codex_alternate_screen, mode, model, effort));
}

Value main_codex_flags(const model::UiSettings& s) {
  return codex_flags(s, s.codex_mode, s.codex_model, s.codex_effort);
}

// A session in the selected project.
Value project_spawn(std::string_view engine, std::string prompt, const std::string& text, const model::ProjectEntry& project,
                    std::string title, Value flags) {
  return Value{{"engine", engine},       {"prompt", std::move(prompt)}, {"command", text},
               {"cwd", project.root},    {"project_id", project.id},   {"project_root", project.root},
               {"title", std::move(title)}, {"flags", std::move(flags)}, {"env", Value::array()}};
}

// "[row, col]" of the spawned session, or its id when the reply lacks the position.
std::string grid_text(const Value& data, const std::string& id) {
  const Value* session = json::object_member(data, "session");
  const auto row = session ? json::int64_member(*session, "grid_row") : std::nullopt;
  const auto col = session ? json::int64_member(*session, "grid_col") : std::nullopt;
  return row && col ? fmt::format("[{}, {}]", *row, *col) : id;
}

std::string spawn_advisor_pair(TuiApp& app, const std::string& text, const model::ProjectEntry& project) {
  model::UiSettings& s = app.settings;
  if (!s.advisor_defaults_initialized) model::init_advisor_defaults(s);
  try {
    save_ui_settings(app);
  } catch (const runtime::client::RuntimeClientError& e) {
    // Whatever became of the save, the pair was not started.
    if (e.after_sending()) throw Error("The settings may have been saved, and no session was spawned: " + e.message());
    throw;
  }

  const Value exec_data = call_data(
      app, "session.spawn",
      project_spawn("codex", executioner_prompt(text), text, project, model::prompt_session_title("codex", text),
                    codex_flags(s, s.advisor_executioner_codex_mode, s.advisor_executioner_codex_model,
                                s.advisor_executioner_codex_effort)));
  const auto exec_id = spawned_session_id(exec_data);
  if (!exec_id) throw Error("executioner spawn response did not include a session id");

  const Value advisor_data = call_data(
      app, "session.spawn",
      project_spawn("codex", advisor_prompt(text, *exec_id, grid_text(exec_data, *exec_id)), text, project,
                    "Advisor: " + first_chars(text, kTitleChars),
                    codex_flags(s, s.advisor_advisor_codex_mode, s.advisor_advisor_codex_model,
                                s.advisor_advisor_codex_effort)));
  const auto advisor_id = spawned_session_id(advisor_data);
  if (!advisor_id) throw Error("advisor spawn response did not include a session id");

  call_data(app, "advisor.link", Value{{"advisor_id", *advisor_id}, {"executioner_id", *exec_id}});
  return fmt::format("Spawned advisor pair {} + {} in {}", response_session_id(exec_data),
                     response_session_id(advisor_data), project.name);
}

}  // namespace

std::string spawn_session(TuiApp& app, std::string_view engine, std::string_view rest) {
  const std::string text(vimo::text::trim(rest));
  if (text.empty()) return fmt::format("Usage: /{} <prompt or command>", engine == "shell" ? "spawn" : "codex");
  const Value cwd = app.active_project_root ? Value(*app.active_project_root) : text_or_null(current_dir_text());
  const Value payload{{"engine", engine},
                      {"prompt", text},
                      {"command", text},
                      {"cwd", cwd},
                      {"project_root", text_or_null(app.active_project_root)},
                      {"flags", engine == "codex" ? main_codex_flags(app.settings) : Value::array()},
                      {"env", Value::array()}};
  return "Spawned " + response_session_id(call_data(app, "session.spawn", payload));
}

std::string submit_project_prompt(TuiApp& app, std::string_view prompt) {
  if (app.project_selected >= app.projects.size()) throw Error("No selected project.");
  const model::ProjectEntry project = app.projects[app.project_selected];
  const std::string text(prompt);
  if (app.settings.auto_activate_project) {
    call_data(app, "project.use", Value{{"target", project.id}});
    app.set_active_project(project.root);
  }
  if (app.settings.advisor_enabled) return spawn_advisor_pair(app, text, project);
  const std::string engine(model::engine_name(app.settings.default_engine));
  const Value flags = engine == "codex" ? main_codex_flags(app.settings) : Value::array();
  const Value data =
      call_data(app, "session.spawn", project_spawn(engine, text, text, project, model::prompt_session_title(engine, text), flags));
  return fmt::format("Spawned {} in {}", response_session_id(data), project.name);
}

}  // namespace vimo::cli::tui::app
