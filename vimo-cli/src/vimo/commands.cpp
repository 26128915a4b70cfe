/*
 * Declares the arguments of each command, turns its checked matches into a record and carries that
 * record out. A table row ties the three steps together, and they depend on their order: readers
 * rely on the required arguments and defaults that the grammar declared, and runners see only the
 * record and the profile name. Apart from the profile command, a runner sends one request through
 * a runtime client and prints the reply. Most get that client from ensure_daemon; daemon status
 * and stop do not. The table is constant and checked at build time, so commands share no changing
 * state.
 */
#include "vimo/commands.hpp"

#include <utility>
#include <vector>

#include "vimo/cli/engine.hpp"
#include "vimo/cli/paths.hpp"
#include "vimo/cli/session_help.hpp"
#include "vimo/error.hpp"
#include "vimo/printing.hpp"
#include "vimo/profile_commands.hpp"
#include "vimo/runtime/bootstrap_actions.hpp"
#include "vimo/runtime/client.hpp"
#include "vimo/text.hpp"

namespace vimo::cli::vimo {

namespace {

using json::Value;
using runtime::client::ensure_daemon;
using runtime::client::RuntimeClient;
using runtime::client::RuntimeClientError;

// Values the walk has checked: required positionals are present, defaults are filled in.
std::string text_of(const cli::Matches& m, std::string_view name) { return m.value(name).value_or(""); }
// Zero is only a fallback for a missing value; the counts read here are all limit options with a
// default of 20 or 80.
std::uint64_t count_of(const cli::Matches& m, std::string_view name) { return m.count(name).value_or(0); }

// Puts one space between words and adds no quoting, so the boundaries of the words are lost: the
// two words "echo" and "a b" become "echo a b". An empty list gives an empty string.
std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// An option that was not given becomes JSON null, while one given as an empty string stays an
// empty string, so the payload keeps the two apart.
Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// A path given on the command line, made absolute against this process's directory: the
// daemon would take a relative one against its own.
Value path_or_null(const std::optional<std::string>& path) {
  return path ? Value(cli::paths::absolute_path(*path)) : Value(nullptr);
}

// An exception from the call passes straight through to the caller, and nothing is printed then.
// The payload is consumed.
void call_and_print(const RuntimeClient& client, std::string_view kind, Value payload) {
  print_data(client.call(kind, std::move(payload)));
}

// A row's reader and handler on the command's own record type.
template <typename Args, Args (*Read)(const cli::Matches&)>
CommandArgs read_as(const cli::Matches& m) {
  // The return wraps the record in the CommandArgs variant, and its type becomes the alternative
  // that run_as has to ask for.
  return Read(m);
}
template <typename Args, void (*Run)(const Args&, const std::string&)>
void run_as(const CommandArgs& args, const std::string& profile) {
  // std::get throws std::bad_variant_access when the variant holds another record, so a row must
  // name the same Args in read_as and run_as. rows_complete does not compare the two.
  Run(std::get<Args>(args), profile);
}

// A command without arguments still needs a function here, because rows_complete refuses a null
// grammar.
void no_grammar(cli::Command&) {}
// The empty alternative stands for a command with no record; its runner takes CommandArgs directly
// instead of going through run_as, and ignores it.
CommandArgs no_args(const cli::Matches&) { return std::monostate{}; }

// --- profile ---

void profile_grammar(cli::Command& profile) {
  profile.subcommand_required();
  profile.subcommand("list");
  // These names are matched again as strings in profile_args, so a name changed here has to change
  // there too.
  for (const char* action : {"create", "delete", "use"}) {
    profile.subcommand(action).positional("name", "NAME").make_required();
  }
}

ProfileCommand profile_args(const cli::Matches& m) {
  // The pointer is dereferenced without a test because the grammar calls subcommand_required.
  // Without that call it could be null, the case board_args has to handle.
  const cli::Matches& sub = *m.subcommand();
  const std::string_view name = m.subcommand_name();
  using A = ProfileCommand::Action;
  if (name == "list") return {A::List, {}};
  // Use is chosen by elimination, so a subcommand added to the grammar needs its own test here or
  // it would run as a use.
  const A action = name == "create" ? A::Create : name == "delete" ? A::Delete : A::Use;
  return {action, text_of(sub, "name")};
}

// --- daemon ---

void daemon_grammar(cli::Command& daemon) {
  daemon.subcommand_required();
  for (const char* action : {"status", "start", "stop"}) daemon.subcommand(action);
}

DaemonCommand daemon_args(const cli::Matches& m) {
  const std::string_view name = m.subcommand_name();
  using A = DaemonCommand::Action;
  // Stop is what remains after the other two names: a new daemon subcommand without a test of its
  // own would shut the daemon down.
  return {name == "status" ? A::Status : name == "start" ? A::Start : A::Stop};
}

void run_daemon(const DaemonCommand& command, const std::string& profile) {
  using A = DaemonCommand::Action;
  if (command.action == A::Start) {
    // The probe of ensure_daemon is not what is printed: a further status call is.
    return call_and_print(ensure_daemon(profile), "runtime.status", Value::object());
  }
  // Stop and status avoid ensure_daemon, which would start the very daemon that is to be stopped
  // or only reported on.
  const RuntimeClient client = RuntimeClient::create(profile);
  // This call stands outside the try below, so a RuntimeClientError during a stop leaves the
  // function as an error instead of being printed as a status.
  if (command.action == A::Stop) return call_and_print(client, "daemon.shutdown", Value::object());
  runtime::protocol::RuntimeResponse response;
  // The handler prints and returns normally, so a caller learns that the daemon is down from the
  // `running` member and not from an exception. Exceptions of unrelated types still pass through.
  try {
    response = client.call("runtime.status", Value::object());
  } catch (const RuntimeClientError& e) {
    // An unreachable daemon is a status too; nothing is started.
    return print_pretty({{"error", e.message()}, {"profile", profile}, {"running", false}});
  }
  // `running` is there either way, so a script reads one member whatever the daemon's state.
  Value status = response.data && response.data->is_object() ? std::move(*response.data) : Value::object();
  // Set after the daemon's data is taken over, so it replaces a member of the same name. A reply
  // without data, or with data that is not an object, prints as this one member alone.
  status["running"] = true;
  print_pretty(status);
}

// --- project ---

void project_grammar(cli::Command& project) {
  project.subcommand_required();
  project.subcommand("status");
  project.subcommand("list");
  cli::Command& add = project.subcommand("add");
  add.positional("root", "ROOT").make_required();
  add.option("name", "NAME");
  add.flag("create");
  add.flag("activate").default_value("true");
  project.subcommand("use").positional("target", "TARGET").make_required();
}

ProjectCommand project_args(const cli::Matches& m) {
  const cli::Matches& sub = *m.subcommand();
  const std::string_view name = m.subcommand_name();
  // Only the fields of the chosen action are filled in and the others keep their defaults, so
  // run_project must read just those that belong to the action it handles.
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
    // Reached for "use", the one declared name not tested above; another subcommand would need its
    // own branch before this one.
    out.action = A::Use;
    out.target = text_of(sub, "target");
  }
  return out;
}

void run_project(const ProjectCommand& command, const std::string& profile) {
  // Every project action, the two that only read included, starts a daemon if none is running.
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
      // The target goes out as it was typed. Unlike the root of an add, it is not treated as a
      // path and made absolute.
      return call_and_print(client, "project.use", {{"target", command.target}});
  }
}

// --- spawn ---

void spawn_grammar(cli::Command& spawn) {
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
  // The words are optional. With none, spawn_payload still sends its keys: an empty prompt or
  // command, and for a raw session an empty argument list as well.
  spawn.positional("text", "TEXT").make_multiple().help_text("Prompt or shell command");
}

SpawnArgs spawn_args(const cli::Matches& m) {
  SpawnArgs out;
  // Kept as typed; run_spawn normalizes the name before anything is decided from it.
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

// Every key is always present; the session kind decides between prompt, command and args. A
// raw session runs its words as they were given: the first is the program, the rest its arguments.
Value spawn_payload(const SpawnArgs& args, const std::string& engine) {
  // Without --cwd the caller's own directory is sent, since the daemon may be running in a
  // different one. A missing project root has no such fallback and goes out as null.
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
  // The words of a raw session stay separate: "ls", "-l", "a b" give the command "ls" and the args
  // ["-l", "a b"]. Both members test for an empty list first, because front() and begin() + 1 are
  // not valid on an empty vector.
  if (engine == "raw") {
    payload["command"] = args.text.empty() ? std::string() : args.text.front();
    payload["args"] = args.text.empty() ? Value::array()
                                        : Value(std::vector<std::string>(args.text.begin() + 1, args.text.end()));
  } else {
    // Other sessions get one string, so "echo", "hi" becomes "echo hi". It is filed under prompt
    // for codex and under command for the rest.
    payload[engine == "codex" ? "prompt" : "command"] = join_words(args.text);
  }
  return payload;
}

// The engine is checked before any daemon is reached, so a bad name starts nothing.
void run_spawn(const SpawnArgs& args, const std::string& profile) {
  // spawn_payload compares the engine with exact names, so it is handed the normalized name and
  // not args.engine.
  Value payload = spawn_payload(args, cli::engine::normalize_session_engine(args.engine));
  call_and_print(ensure_daemon(profile), "session.spawn", std::move(payload));
}

// --- list ---

void run_list(const CommandArgs&, const std::string& profile) {
  call_and_print(ensure_daemon(profile), "session.list", Value::object());
}

// --- read ---

void read_grammar(cli::Command& read) {
  read.positional("target", "TARGET").make_required().help_text(std::string(cli::kReadTargetHelp));
  // The maximum in the help text is not applied in this file: read_args and run_read hand the
  // parsed number on to the daemon unchanged.
  read.option("limit", "LIMIT")
      .count()
      .default_value("20")
      .help_text("How many transcript chunks, the newest, to show for a session that has ended or whose "
                 "screen is blank (at most 200); a live session shows its screen");
}

ReadArgs read_args(const cli::Matches& m) { return {text_of(m, "target"), count_of(m, "limit")}; }

// The screen text as it is, with one line feed; any other reply as pretty JSON.
void run_read(const ReadArgs& args, const std::string& profile) {
  runtime::protocol::RuntimeResponse response =
      ensure_daemon(profile).call("session.read", {{"target", args.target}, {"limit", args.limit}});
  if (response.data && response.data->is_object()) {
    const auto text = response.data->find("text");
    // An empty string also takes this way. A reply whose text is null or of another type falls
    // through and is printed whole as JSON.
    if (text != response.data->end() && text->is_string()) return print_text_line(text->get_ref<const std::string&>());
  }
  print_data(std::move(response));
}

// --- send ---

void send_grammar(cli::Command& send) {
  send.positional("target", "TARGET").make_required().help_text(std::string(cli::kSendTargetHelp));
  // Not marked as required, because what counts as an empty message depends on --no-enter;
  // run_send makes that check.
  send.positional("message", "MESSAGE").make_multiple().help_text(std::string(cli::kMessageHelp));
  send.flag("no-enter").help_text(std::string(cli::kNoEnterHelp));
}

SendArgs send_args(const cli::Matches& m) { return {text_of(m, "target"), m.values("message"), m.flag("no-enter")}; }

// The daemon is reached (and started) before the message is checked.
void run_send(const SendArgs& args, const std::string& profile) {
  const RuntimeClient client = ensure_daemon(profile);
  // The trim below only decides whether to refuse; the message itself is sent untrimmed. "  hi "
  // keeps its spaces, and a message of spaces alone is refused with Enter but sent with
  // --no-enter.
  std::string message = join_words(args.message);
  // Without Enter the message is typed as given: a lone carriage return or tab is a message.
  if (args.no_enter ? message.empty() : text::trim(message).empty()) throw Error("send requires a message");
  call_and_print(client, "session.send",
                 {{"target", args.target}, {"message", std::move(message)}, {"enter", !args.no_enter}});
}

// --- kill and delete ---

void kill_grammar(cli::Command& kill) {
  // The delete row uses this grammar and kill_args too, so an argument added here appears under
  // both commands.
  kill.positional("target", "TARGET").make_required();
  kill.flag("hard");
}

KillArgs kill_args(const cli::Matches& m) { return {text_of(m, "target"), m.flag("hard")}; }

void run_kill(const KillArgs& args, const std::string& profile) {
  call_and_print(ensure_daemon(profile), "session.kill", {{"target", args.target}, {"hard", args.hard}});
}

// `--hard` changes nothing: a delete always kills hard.
void run_delete(const KillArgs& args, const std::string& profile) {
  call_and_print(ensure_daemon(profile), "session.delete", {{"target", args.target}, {"hard", true}});
}

// --- search ---

void search_grammar(cli::Command& search) {
  // One positional without make_multiple: a query of several words has to be quoted in the shell,
  // unlike the message of send, whose words are joined.
  search.positional("query", "QUERY").make_required();
  search.option("limit", "LIMIT").count().default_value("20");
}

SearchArgs search_args(const cli::Matches& m) { return {text_of(m, "query"), count_of(m, "limit")}; }

void run_search(const SearchArgs& args, const std::string& profile) {
  call_and_print(ensure_daemon(profile), "transcript.search", {{"query", args.query}, {"limit", args.limit}});
}

// --- board ---

void board_grammar(cli::Command& board) {
  // There is no subcommand_required here, so a bare "board" is accepted and board_args has to cope
  // with a missing subcommand.
  board.subcommand("snapshot");
  cli::Command& move = board.subcommand("move");
  move.positional("target", "TARGET").make_required();
  move.positional("lane", "LANE").make_required();
  cli::Command& add_column = board.subcommand("add-column");
  add_column.positional("key", "KEY").make_required();
  add_column.positional("title", "TITLE").make_required();
}

BoardCommand board_args(const cli::Matches& m) {
  BoardCommand out;
  const cli::Matches* sub = m.subcommand();
  // The action stays unset for a bare "board"; run_board fills the gap by taking a snapshot.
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
    // Any name other than snapshot and move ends up here, so a further subcommand needs a branch
    // of its own.
    out.action = A::AddColumn;
    out.key = text_of(*sub, "key");
    out.title = text_of(*sub, "title");
  }
  return out;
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

// --- bootstrap ---

void bootstrap_grammar(cli::Command& bootstrap) {
  // The names are listed for help only. The grammar takes any word, and run_bootstrap looks it up
  // later.
  bootstrap.positional("action", "ACTION").make_required().help_text("Action: " + runtime::bootstrap_action_names("or "));
  bootstrap.option("project-root", "PROJECT_ROOT");
  bootstrap.option("engine", "ENGINE").default_value("codex");
}

BootstrapArgs bootstrap_args(const cli::Matches& m) {
  // Filled by position, so the order must stay that of the fields in BootstrapArgs. Action and
  // engine are both strings, and swapping them would still build.
  return {text_of(m, "action"), m.value("project-root"), text_of(m, "engine")};
}

// The agent works where the caller is: in the current directory unless --project-root names
// another.
void run_bootstrap(const BootstrapArgs& args, const std::string& profile) {
  // The engine and the action are both checked before ensure_daemon, so a wrong name ends in an
  // error without starting a daemon.
  const std::string engine = cli::engine::normalize_workflow_engine(args.engine);
  const std::string_view action = text::trim(args.action);
  if (!runtime::find_bootstrap_action(action)) throw Error(runtime::unknown_bootstrap_action(action));
  const Value project_root =
      args.project_root ? path_or_null(args.project_root) : text_or_null(cli::paths::working_directory());
  const RuntimeClient client = ensure_daemon(profile);
  call_and_print(client, "bootstrap.request", {{"action", args.action}, {"project_root", project_root}, {"engine", engine}});
}

// --- events ---

void events_grammar(cli::Command& events) { events.option("limit", "LIMIT").count().default_value("80"); }

EventsArgs events_args(const cli::Matches& m) { return {count_of(m, "limit")}; }

void run_events(const EventsArgs& args, const std::string& profile) {
  call_and_print(ensure_daemon(profile), "events.list", {{"limit", args.limit}});
}

using K = CommandKind;

// A row's index must equal the number of its kind. A new command needs an enumerator and a row at
// the same position, and Events has to stay the last enumerator because kCommandCount is computed
// from it. Being constexpr lets the static_assert below read the table.
constexpr std::array<CommandRow, kCommandCount> kRows{{
    {K::Profile, "profile", "Manage runtime profiles", profile_grammar, read_as<ProfileCommand, profile_args>,
     run_as<ProfileCommand, run_profile_command>},
    {K::Daemon, "daemon", "Inspect or control the profile daemon", daemon_grammar, read_as<DaemonCommand, daemon_args>,
     run_as<DaemonCommand, run_daemon>},
    {K::Project, "project", "Register and select projects for the active profile", project_grammar,
     read_as<ProjectCommand, project_args>, run_as<ProjectCommand, run_project>},
    {K::Spawn, "spawn", "Spawn a runtime session", spawn_grammar, read_as<SpawnArgs, spawn_args>,
     run_as<SpawnArgs, run_spawn>},
    {K::List, "list", "List runtime sessions", no_grammar, no_args, run_list},
    {K::Read, "read", "Read a session screen/transcript", read_grammar, read_as<ReadArgs, read_args>,
     run_as<ReadArgs, run_read>},
    {K::Send, "send", "Send text to a live PTY session", send_grammar, read_as<SendArgs, send_args>,
     run_as<SendArgs, run_send>},
    {K::Kill, "kill", "Stop or hard-kill a session", kill_grammar, read_as<KillArgs, kill_args>,
     run_as<KillArgs, run_kill>},
    {K::Delete, "delete", "Kill and remove a session from the runtime list", kill_grammar, read_as<KillArgs, kill_args>,
     run_as<KillArgs, run_delete>},
    {K::Search, "search", "Search persisted transcript chunks", search_grammar, read_as<SearchArgs, search_args>,
     run_as<SearchArgs, run_search>},
    {K::Board, "board", "Print Frelo Kanban snapshot", board_grammar, read_as<BoardCommand, board_args>,
     run_as<BoardCommand, run_board>},
    {K::Bootstrap, "bootstrap", "Request bootstrap actions for the active runtime profile", bootstrap_grammar,
     read_as<BootstrapArgs, bootstrap_args>, run_as<BootstrapArgs, run_bootstrap>},
    {K::Events, "events", "Print recent runtime events", events_grammar, read_as<EventsArgs, events_args>,
     run_as<EventsArgs, run_events>},
}};

// A command without its row, a row out of place or a row without a part does not build.
constexpr bool rows_complete() {
  // The array has kCommandCount elements however many rows are written, and rows missing at the
  // end are zero-filled and fail on their empty name. A gap in the middle fails on the kind:
  // without the row for Read at index 5, Send would stand there with kind 6.
  for (size_t i = 0; i < kRows.size(); ++i) {
    const CommandRow& row = kRows[i];
    if (row.kind != static_cast<CommandKind>(i) || row.name.empty() || row.about.empty()) return false;
    // Under the sanitizers g++ 12 no longer takes a function's address as a constant; the
    // plain build, which every test run makes, checks.
#ifndef __SANITIZE_ADDRESS__
    if (row.grammar == nullptr || row.read == nullptr || row.run == nullptr) return false;
#endif
  }
  return true;
}
static_assert(rows_complete(), "every vimo command needs one complete row, in the order of CommandKind");

}  // namespace

// The reference is to a constant with static storage, so it and the pointers from find_command
// stay valid for the whole run.
const std::array<CommandRow, kCommandCount>& command_rows() { return kRows; }

// Compares whole names with case, and accepts no abbreviations. rows_complete does not check that
// names differ; of two equal ones the earlier row would be found.
const CommandRow* find_command(std::string_view name) {
  for (const CommandRow& row : kRows)
    if (row.name == name) return &row;
  return nullptr;
}

}  // namespace vimo::cli::vimo
