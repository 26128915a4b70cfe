#include "vimo/execute.hpp"

#include <vector>

#include "vimo/cli/engine.hpp"
#include "vimo/cli/paths.hpp"
#include "vimo/console_launch.hpp"
#include "vimo/error.hpp"
#include "vimo/printing.hpp"
#include "vimo/profile_commands.hpp"
#include "vimo/runtime/client.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/text.hpp"

namespace vimo::cli::vimo {

namespace {

using json::Value;
using runtime::client::ensure_daemon;
using runtime::client::RuntimeClient;
using runtime::client::RuntimeClientError;

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// A path given on the command line, made absolute against this process's directory: the
// daemon would take a relative one against its own.
Value path_or_null(const std::optional<std::string>& path) {
  return path ? Value(cli::paths::absolute_path(*path)) : Value(nullptr);
}

// Every key is always present; the session kind decides between prompt, command and args.
Value spawn_payload(const SpawnArgs& args, const std::string& engine) {
  const std::string text = join_words(args.text);
  Value payload = {
      {"engine", engine},
      {"title", text_or_null(args.title)},
      {"cwd", args.cwd ? path_or_null(args.cwd) : text_or_null(cli::paths::working_directory())},
      {"project_id", text_or_null(args.project_id)},
      {"project_root", path_or_null(args.project_root)},
      {"agent_name", text_or_null(args.agent)},
      {"team_name", text_or_null(args.team)},
      {"flags", args.flags},
  };
  if (engine == "codex") {
    payload["prompt"] = text;
  } else {
    payload["command"] = text;
    if (engine == "raw") payload["args"] = Value::array();
  }
  return payload;
}

void call_and_print(const RuntimeClient& client, std::string_view kind, Value payload) {
  print_data(client.call(kind, std::move(payload)));
}

void run_daemon(const DaemonCommand& command, const std::string& profile) {
  using A = DaemonCommand::Action;
  if (command.action == A::Start) {
    // The probe of ensure_daemon is not what is printed: a further status call is.
    return call_and_print(ensure_daemon(profile), "runtime.status", Value::object());
  }
  const RuntimeClient client = RuntimeClient::create(profile);
  if (command.action == A::Stop) return call_and_print(client, "daemon.shutdown", Value::object());
  runtime::protocol::RuntimeResponse response;
  try {
    response = client.call("runtime.status", Value::object());
  } catch (const RuntimeClientError& e) {
    // An unreachable daemon is a status too; nothing is started.
    return print_pretty({{"error", e.message()}, {"profile", profile}, {"running", false}});
  }
  print_data(std::move(response));
}

void run_project(const ProjectCommand& command, const std::string& profile) {
  const RuntimeClient client = ensure_daemon(profile);
  switch (command.action) {
    case ProjectCommand::Action::Status:
      return call_and_print(client, "project.status", Value::object());
    case ProjectCommand::Action::List:
      return call_and_print(client, "project.list", Value::object());
    case ProjectCommand::Action::Add:
      return call_and_print(client, "project.add",
                            {{"root", cli::paths::absolute_dot_path(command.root)},
                             {"name", text_or_null(command.name)},
                             {"create", command.create},
                             {"activate", command.activate}});
    case ProjectCommand::Action::Use:
      return call_and_print(client, "project.use", {{"target", command.target}});
  }
}

void run_board(const BoardCommand& command, const std::string& profile) {
  const RuntimeClient client = ensure_daemon(profile);
  using A = BoardCommand::Action;
  switch (command.action.value_or(A::Snapshot)) {
    case A::Snapshot:
      return call_and_print(client, "kanban.snapshot", Value::object());
    case A::Move:
      return call_and_print(client, "kanban.move", {{"target", command.target}, {"lane", command.lane}});
    case A::AddColumn:
      return call_and_print(client, "kanban.add_column", {{"key", command.key}, {"title", command.title}});
  }
}

// The engine is checked before any daemon is reached, so a bad name starts nothing.
void run_spawn(const SpawnArgs& args, const std::string& profile) {
  Value payload = spawn_payload(args, cli::engine::normalize_session_engine(args.engine));
  call_and_print(ensure_daemon(profile), "session.spawn", std::move(payload));
}

void run_bootstrap(const BootstrapArgs& args, const std::string& profile) {
  const std::string engine = cli::engine::normalize_workflow_engine(args.engine);
  const RuntimeClient client = ensure_daemon(profile);
  call_and_print(client, "bootstrap.request",
                 {{"action", args.action}, {"project_root", path_or_null(args.project_root)}, {"engine", engine}});
}

// The daemon is reached (and started) before the message is checked.
void run_send(const SendArgs& args, const std::string& profile) {
  const RuntimeClient client = ensure_daemon(profile);
  std::string message = join_words(args.message);
  if (text::trim(message).empty()) throw Error("send requires a message");
  call_and_print(client, "session.send",
                 {{"target", args.target}, {"message", std::move(message)}, {"enter", !args.no_enter}});
}

// The screen text as it is, with one line feed; any other reply as pretty JSON.
void run_read(const ReadArgs& args, const std::string& profile) {
  runtime::protocol::RuntimeResponse response =
      ensure_daemon(profile).call("session.read", {{"target", args.target}, {"limit", args.limit}});
  if (response.data && response.data->is_object()) {
    const auto text = response.data->find("text");
    if (text != response.data->end() && text->is_string()) return print_text_line(text->get_ref<const std::string&>());
  }
  print_data(std::move(response));
}

void run_command(const Commands& command, const std::string& profile) {
  using K = CommandKind;
  const auto& a = command.args;
  switch (command.kind) {
    case K::Profile:
      return run_profile_command(std::get<ProfileCommand>(a), profile);
    case K::Daemon:
      return run_daemon(std::get<DaemonCommand>(a), profile);
    case K::Project:
      return run_project(std::get<ProjectCommand>(a), profile);
    case K::Spawn:
      return run_spawn(std::get<SpawnArgs>(a), profile);
    case K::List:
      return call_and_print(ensure_daemon(profile), "session.list", Value::object());
    case K::Read:
      return run_read(std::get<ReadArgs>(a), profile);
    case K::Send:
      return run_send(std::get<SendArgs>(a), profile);
    case K::Kill: {
      const auto& kill = std::get<KillArgs>(a);
      return call_and_print(ensure_daemon(profile), "session.kill", {{"target", kill.target}, {"hard", kill.hard}});
    }
    case K::Delete:
      // `--hard` changes nothing: a delete always kills hard.
      return call_and_print(ensure_daemon(profile), "session.delete",
                            {{"target", std::get<KillArgs>(a).target}, {"hard", true}});
    case K::Search: {
      const auto& search = std::get<SearchArgs>(a);
      return call_and_print(ensure_daemon(profile), "transcript.search",
                            {{"query", search.query}, {"limit", search.limit}});
    }
    case K::Board:
      return run_board(std::get<BoardCommand>(a), profile);
    case K::Bootstrap:
      return run_bootstrap(std::get<BootstrapArgs>(a), profile);
    case K::Events:
      return call_and_print(ensure_daemon(profile), "events.list", {{"limit", std::get<EventsArgs>(a).limit}});
  }
}

}  // namespace

void run(const Cli& cli) {
  const std::string profile = runtime::profile::profile_from_env(cli.profile);
  if (!cli.command) return launch_console(profile);
  run_command(*cli.command, profile);
}

}  // namespace vimo::cli::vimo
