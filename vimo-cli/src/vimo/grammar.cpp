#include "vimo/grammar.hpp"

#include <utility>

namespace vimo::cli::vimo {

namespace {

void add_profile(cli::Command& vimo) {
  cli::Command& profile = vimo.subcommand("profile").about("Manage runtime profiles").subcommand_required();
  profile.subcommand("list");
  for (const char* action : {"create", "delete", "use"}) {
    profile.subcommand(action).positional("name", "NAME").make_required();
  }
}

void add_daemon(cli::Command& vimo) {
  cli::Command& daemon = vimo.subcommand("daemon").about("Inspect or control the profile daemon").subcommand_required();
  for (const char* action : {"status", "start", "stop"}) daemon.subcommand(action);
}

void add_project(cli::Command& vimo) {
  cli::Command& project =
      vimo.subcommand("project").about("Register and select projects for the active profile").subcommand_required();
  project.subcommand("status");
  project.subcommand("list");
  cli::Command& add = project.subcommand("add");
  add.positional("root", "ROOT").make_required();
  add.option("name", "NAME");
  add.flag("create");
  add.flag("activate").default_value("true");
  project.subcommand("use").positional("target", "TARGET").make_required();
}

void add_spawn(cli::Command& vimo) {
  cli::Command& spawn = vimo.subcommand("spawn").about("Spawn a runtime session");
  spawn.option("engine", "ENGINE")
      .default_value("codex")
      .help_text("Session kind: codex, shell, or raw. Shell/raw are terminal utilities, not AI providers");
  spawn.option("cwd", "CWD").help_text("Working directory. Defaults to current directory");
  spawn.option("title", "TITLE");
  spawn.option("project-id", "PROJECT_ID");
  spawn.option("project-root", "PROJECT_ROOT");
  spawn.option("agent", "AGENT");
  spawn.option("team", "TEAM");
  spawn.option("flag", "FLAGS")
      .repeated()
      .help_text("Extra engine flags. Repeat once per token, e.g. --flag --model --flag opus");
  spawn.positional("text", "TEXT").make_multiple().help_text("Prompt or shell command");
}

void add_session_commands(cli::Command& vimo) {
  vimo.subcommand("list").about("List runtime sessions");

  cli::Command& read = vimo.subcommand("read").about("Read a session screen/transcript");
  read.positional("target", "TARGET").make_required();
  read.option("limit", "LIMIT").count().default_value("20");

  cli::Command& send = vimo.subcommand("send").about("Send text to a live PTY session");
  send.positional("target", "TARGET").make_required();
  send.positional("message", "MESSAGE").make_multiple();
  send.flag("no-enter");

  for (auto [name, about] : {std::pair{"kill", "Stop or hard-kill a session"},
                             std::pair{"delete", "Kill and remove a session from the runtime list"}}) {
    cli::Command& kill = vimo.subcommand(name).about(about);
    kill.positional("target", "TARGET").make_required();
    kill.flag("hard");
  }

  cli::Command& search = vimo.subcommand("search").about("Search persisted transcript chunks");
  search.positional("query", "QUERY").make_required();
  search.option("limit", "LIMIT").count().default_value("20");
}

void add_board(cli::Command& vimo) {
  cli::Command& board = vimo.subcommand("board").about("Print Frelo Kanban snapshot");
  board.subcommand("snapshot");
  cli::Command& move = board.subcommand("move");
  move.positional("target", "TARGET").make_required();
  move.positional("lane", "LANE").make_required();
  cli::Command& add_column = board.subcommand("add-column");
  add_column.positional("key", "KEY").make_required();
  add_column.positional("title", "TITLE").make_required();
}

void add_bootstrap_and_events(cli::Command& vimo) {
  cli::Command& bootstrap =
      vimo.subcommand("bootstrap").about("Request bootstrap actions for the active runtime profile");
  bootstrap.positional("action", "ACTION").make_required().help_text("Action: a2a, team, auto-mode, knowledge, or index");
  bootstrap.option("project-root", "PROJECT_ROOT");
  bootstrap.option("engine", "ENGINE").default_value("codex");

  vimo.subcommand("events").about("Print recent runtime events").option("limit", "LIMIT").count().default_value("80");
}

// Values the walk has checked: required positionals are present, defaults are filled in.
std::string text_of(const cli::Matches& m, std::string_view name) { return m.value(name).value_or(""); }
std::uint64_t count_of(const cli::Matches& m, std::string_view name) { return m.count(name).value_or(0); }

ProfileCommand profile_command(const cli::Matches& m) {
  const cli::Matches& sub = *m.subcommand();
  const std::string_view name = m.subcommand_name();
  using A = ProfileCommand::Action;
  if (name == "list") return {A::List, {}};
  const A action = name == "create" ? A::Create : name == "delete" ? A::Delete : A::Use;
  return {action, text_of(sub, "name")};
}

DaemonCommand daemon_command(const cli::Matches& m) {
  const std::string_view name = m.subcommand_name();
  using A = DaemonCommand::Action;
  return {name == "status" ? A::Status : name == "start" ? A::Start : A::Stop};
}

ProjectCommand project_command(const cli::Matches& m) {
  const cli::Matches& sub = *m.subcommand();
  const std::string_view name = m.subcommand_name();
  ProjectCommand out;
  using A = ProjectCommand::Action;
  if (name == "status") {
    out.action = A::Status;
  } else if (name == "list") {
    out.action = A::List;
  } else if (name == "add") {
    out.action = A::Add;
    out.root = text_of(sub, "root");
    out.name = sub.value("name");
    out.create = sub.flag("create");
    out.activate = sub.flag("activate");
  } else {
    out.action = A::Use;
    out.target = text_of(sub, "target");
  }
  return out;
}

SpawnArgs spawn_args(const cli::Matches& m) {
  SpawnArgs out;
  out.engine = text_of(m, "engine");
  out.cwd = m.value("cwd");
  out.title = m.value("title");
  out.project_id = m.value("project-id");
  out.project_root = m.value("project-root");
  out.agent = m.value("agent");
  out.team = m.value("team");
  out.flags = m.values("flag");
  out.text = m.values("text");
  return out;
}

BoardCommand board_command(const cli::Matches& m) {
  BoardCommand out;
  const cli::Matches* sub = m.subcommand();
  if (sub == nullptr) return out;
  const std::string_view name = m.subcommand_name();
  using A = BoardCommand::Action;
  if (name == "snapshot") {
    out.action = A::Snapshot;
  } else if (name == "move") {
    out.action = A::Move;
    out.target = text_of(*sub, "target");
    out.lane = text_of(*sub, "lane");
  } else {
    out.action = A::AddColumn;
    out.key = text_of(*sub, "key");
    out.title = text_of(*sub, "title");
  }
  return out;
}

Commands command_of(std::string_view name, const cli::Matches& m) {
  using K = CommandKind;
  if (name == "profile") return {K::Profile, profile_command(m)};
  if (name == "daemon") return {K::Daemon, daemon_command(m)};
  if (name == "project") return {K::Project, project_command(m)};
  if (name == "spawn") return {K::Spawn, spawn_args(m)};
  if (name == "list") return {K::List, std::monostate{}};
  if (name == "read") return {K::Read, ReadArgs{text_of(m, "target"), count_of(m, "limit")}};
  if (name == "send") return {K::Send, SendArgs{text_of(m, "target"), m.values("message"), m.flag("no-enter")}};
  if (name == "kill") return {K::Kill, KillArgs{text_of(m, "target"), m.flag("hard")}};
  if (name == "delete") return {K::Delete, KillArgs{text_of(m, "target"), m.flag("hard")}};
  if (name == "search") return {K::Search, SearchArgs{text_of(m, "query"), count_of(m, "limit")}};
  if (name == "board") return {K::Board, board_command(m)};
  if (name == "bootstrap") {
    return {K::Bootstrap, BootstrapArgs{text_of(m, "action"), m.value("project-root"), text_of(m, "engine")}};
  }
  return {K::Events, EventsArgs{count_of(m, "limit")}};
}

Cli cli_of(const cli::Matches& root) {
  Cli out;
  // The global option reads the same at every level: its deepest occurrence.
  out.profile = root.value("profile");
  if (const cli::Matches* sub = root.subcommand()) out.command = command_of(root.subcommand_name(), *sub);
  return out;
}

}  // namespace

cli::Command vimo_grammar() {
  cli::Command vimo("vimo");
  vimo.about("CLI-first Vimo runtime and Frelo.");
  vimo.option("profile", "PROFILE").make_global();
  add_profile(vimo);
  add_daemon(vimo);
  add_project(vimo);
  add_spawn(vimo);
  add_session_commands(vimo);
  add_board(vimo);
  add_bootstrap_and_events(vimo);
  return vimo;
}

std::variant<Cli, cli::Exit> parse_cli(const std::vector<std::string>& args) {
  const cli::Command grammar = vimo_grammar();
  cli::Outcome outcome = cli::parse(grammar, args);
  if (auto* exit = std::get_if<cli::Exit>(&outcome)) return std::move(*exit);
  return cli_of(std::get<cli::Matches>(outcome));
}

std::variant<Cli, cli::Exit> parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] == nullptr ? "" : argv[i]);
  return parse_cli(args);
}

}  // namespace vimo::cli::vimo
