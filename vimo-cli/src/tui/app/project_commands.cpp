// "/project" and "/projects": the profile's projects and the active one.
#include "tui/app/command_support.hpp"
#include "vimo/cli/paths.hpp"
#include "vimo/json.hpp"
#include "vimo/tui/app/commands.hpp"
#include "vimo/tui/model/panels.hpp"

namespace vimo::cli::tui::app {

using json::Value;

namespace {

// Runs the project subcommands: run_project_command picks a helper by the first word, and each
// returns the text to show. Listing takes the daemon's reply into the app record and formats it.
// Using or adding a project sets the active root from the reply, then refreshes the status before
// naming it. A null listing reply gives empty text and changes nothing.
std::string show_projects(TuiApp& app, std::string_view kind) {
  const Value data = call_data(app, kind, Value::object());
  if (data.is_null()) return "";
  app.take_project_status(data);
  return model::project_status_text(data);
}

void take_active_root(TuiApp& app, const Value& data) {
  const Value* active = json::object_member(data, "active");
  const auto root = active ? json::string_member(*active, "root") : std::nullopt;
  // A reply without an active project or its root clears the active project.
  app.set_active_project(root ? std::optional<std::string>(*root) : std::nullopt);
}

std::string active_project_text(TuiApp& app) {
  refresh_project_status(app);
  return "Active project: " + app.active_project_root.value_or("none");
}

std::string use_project(TuiApp& app, const std::vector<std::string>& args) {
  // Words from index 1 on form one target, so a name may hold spaces.
  const std::string target = join_words(args, 1);
  if (target.empty()) return "Usage: /project use <name|path|id>";
  take_active_root(app, call_data(app, "project.use", Value{{"target", target}}));
  return active_project_text(app);
}

std::string add_project(TuiApp& app, const std::vector<std::string>& args, bool create) {
  if (args.size() < 2) return "Usage: /project add <path> [name] or /project create <path> [name]";
  // Only args[1] is the path; the words after it form the name, and without them a null name is
  // sent.
  const Value name = args.size() > 2 ? Value(join_words(args, 2)) : Value();
  const Value data =
      call_data(app, "project.add", Value{{"activate", true}, {"create", create}, {"name", name}, {"root", paths::absolute_dot_path(args[1])}});
  if (!data.is_null()) take_active_root(app, data);
  return active_project_text(app);
}

}  // namespace

std::string run_project_command(TuiApp& app, const std::vector<std::string>& args) {
  // A bare command counts as "status".
  const std::string sub = args.empty() ? "status" : args[0];
  if (sub == "status") return show_projects(app, "project.status");
  if (sub == "list") return show_projects(app, "project.list");
  if (sub == "use") return use_project(app, args);
  if (sub == "add") return add_project(app, args, false);
  if (sub == "create") return add_project(app, args, true);
  return "Usage: /project status|list|add <path> [name]|create <path> [name]|use <target>";
}

}  // namespace vimo::cli::tui::app
