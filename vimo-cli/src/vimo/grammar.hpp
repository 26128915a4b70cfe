#pragma once
// The command line of `vimo`: its grammar on the shared parser and the parsed record `Cli`
// that the command execution carries out.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vimo/cli.hpp"

namespace vimo::cli::vimo {

struct ProfileCommand {
  enum class Action { List, Create, Delete, Use };
  Action action = Action::List;
  std::string name;  // create, delete, use
};

struct DaemonCommand {
  enum class Action { Status, Start, Stop };
  Action action = Action::Status;
};

struct ProjectCommand {
  enum class Action { Status, List, Add, Use };
  Action action = Action::Status;
  std::string root;                 // add
  std::optional<std::string> name;  // add
  bool create = false;              // add
  bool activate = true;             // add: no option turns it off
  std::string target;               // use
};

struct SpawnArgs {
  std::string engine = "codex";
  std::optional<std::string> cwd, title, project_id, project_root, agent, team;
  std::vector<std::string> flags;
  std::vector<std::string> text;
};

struct ReadArgs {
  std::string target;
  std::uint64_t limit = 20;
};

struct SendArgs {
  std::string target;
  std::vector<std::string> message;
  bool no_enter = false;
};

// `kill` and `delete` share it.
struct KillArgs {
  std::string target;
  bool hard = false;
};

struct SearchArgs {
  std::string query;
  std::uint64_t limit = 20;
};

struct BoardCommand {
  enum class Action { Snapshot, Move, AddColumn };
  std::optional<Action> action;  // absent: no subcommand, carried out as a snapshot
  std::string target, lane;      // move
  std::string key, title;        // add-column
};

struct BootstrapArgs {
  std::string action;
  std::optional<std::string> project_root;
  std::string engine = "codex";
};

struct EventsArgs {
  std::uint64_t limit = 80;
};

// The commands in the order of the help listing.
enum class CommandKind { Profile, Daemon, Project, Spawn, List, Read, Send, Kill, Delete, Search, Board, Bootstrap, Events };

using CommandArgs = std::variant<std::monostate, ProfileCommand, DaemonCommand, ProjectCommand, SpawnArgs, ReadArgs,
                                 SendArgs, KillArgs, SearchArgs, BoardCommand, BootstrapArgs, EventsArgs>;

struct Commands {
  CommandKind kind;
  CommandArgs args;  // monostate for `list`
};

struct Cli {
  std::optional<std::string> profile;
  std::optional<Commands> command;
};

// The grammar of `vimo`: every command, option, default and help text.
cli::Command vimo_grammar();

// The parsed record, or the help or usage error to print instead.
std::variant<Cli, cli::Exit> parse_cli(const std::vector<std::string>& args);
std::variant<Cli, cli::Exit> parse_cli(int argc, const char* const* argv);

}  // namespace vimo::cli::vimo
