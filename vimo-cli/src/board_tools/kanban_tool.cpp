// vimo-kanban: the command line and the choice of back end.
#include "board_tools/environment.hpp"
#include "board_tools/kanban_command.hpp"
#include "board_tools/tools.hpp"
#include "vimo/runtime/profile.hpp"

namespace vimo::cli::board_tools {

// Names in this table are looked up again as plain text in kanban_cli, so renaming one here means
// renaming it there too.
Command kanban_grammar() {
  Command cmd("vimo-kanban");
  cmd.about("List and mutate a Vimo project's Kanban board.");
  cmd.flag("human").make_global();
  cmd.flag("toon").make_global();
  cmd.option("project", "PROJECT").help_text("Project name (or substring). Falls back to $VIMO_PROJECT").make_global();
  cmd.subcommand("list").about("Print the project's kanban mirror as JSON");
  Command& move = cmd.subcommand("move").about(
      "Move a card to a column. Card id = the todo's UUID (`vimo-list` shows it). Column key = the kebab-slug "
      "stored on the column row (e.g. \"backlog\", \"doing\", \"done\")");
  move.positional("card_id", "CARD_ID").make_required().help_text("Card UUID. The same id `vimo-list` shows");
  move.positional("column_key", "COLUMN_KEY").make_required().help_text("Destination column key");
  Command& add = cmd.subcommand("add-column").about("Append a new column to the board");
  add.option("title", "TITLE").make_required().help_text("Display title (human-readable)");
  add.option("key", "KEY").help_text("Stable slug for use with `vimo-kanban move`. Auto-generated when omitted");
  // kanban_cli dereferences the subcommand without a check and relies on this requirement.
  cmd.subcommand_required();
  return cmd;
}

KanbanCli kanban_cli(const Matches& m) {
  // The command starts as KanbanList, so list needs no branch below. A subcommand added to the
  // grammar without its own branch would therefore run as list.
  KanbanCli cli{m.flag("human"), m.flag("toon"), m.value("project"), KanbanList{}};
  const Matches& sub = *m.subcommand();
  if (m.subcommand_name() == "move") {
    // The dereferences hold because the grammar marks both positionals as required, as it does
    // title; key is optional and is passed on as an optional.
    cli.command = KanbanMove{*sub.value("card_id"), *sub.value("column_key")};
  } else if (m.subcommand_name() == "add-column") {
    cli.command = KanbanAddColumn{*sub.value("title"), sub.value("key")};
  }
  return cli;
}

int kanban_main(int argc, const char* const* argv) {
  output::start_program();
  const Command grammar = kanban_grammar();
  const Outcome outcome = parse(grammar, argc, argv);
  // When parsing ends in an Exit, the program stops here, before a back end is chosen or any board
  // is touched.
  if (const auto* exit = std::get_if<Exit>(&outcome)) return print_exit(*exit);
  const KanbanCli cli = kanban_cli(std::get<Matches>(outcome));
  const output::OutputMode mode = output::mode_from_flags(cli.toon, cli.human);
  // The profile alone decides the back end. --project matters only to the file back end; the
  // runtime one never reads it.
  return runtime::profile::runtime_profile_selected() ? kanban_from_runtime(cli, mode) : kanban_from_files(cli, mode);
}

}  // namespace vimo::cli::board_tools
