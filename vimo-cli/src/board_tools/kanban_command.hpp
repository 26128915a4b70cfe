#pragma once
// The parsed command line of `vimo-kanban`.
#include <optional>
#include <string>
#include <variant>

#include "vimo/cli.hpp"
#include "vimo/cli/output.hpp"

namespace vimo::cli::board_tools {

struct KanbanList {};
struct KanbanMove {
  std::string card_id;
  std::string column_key;
};
struct KanbanAddColumn {
  std::string title;
  std::optional<std::string> key;
};
using KanbanCommand = std::variant<KanbanList, KanbanMove, KanbanAddColumn>;

struct KanbanCli {
  bool human = false;
  bool toon = false;
  std::optional<std::string> project;
  KanbanCommand command;
};

KanbanCli kanban_cli(const Matches& matches);

// The daemon serves the board under a runtime profile; the desktop application's files otherwise.
int kanban_from_runtime(const KanbanCli& cli, output::OutputMode mode);
int kanban_from_files(const KanbanCli& cli, output::OutputMode mode);

}  // namespace vimo::cli::board_tools
