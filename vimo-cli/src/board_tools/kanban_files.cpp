// vimo-kanban's file back end: the board from the project's state file, changes as inbox
// envelopes for the desktop application.
#include <filesystem>
#include <string>

#include "board_tools/environment.hpp"
#include "board_tools/kanban_command.hpp"
#include "board_tools/kanban_inbox.hpp"
#include "board_tools/kanban_state.hpp"
#include "vimo/cli/failure.hpp"
#include "vimo/cli/projects_index.hpp"
#include "vimo/error.hpp"

namespace vimo::cli::board_tools {

namespace fs = std::filesystem;

namespace {

// The string alternative is the error, so it is tested first; past that line the variant must hold
// the path and std::get cannot throw.
int print_inbox_result(const InboxResult& result, output::OutputMode mode, const std::string& verb) {
  if (const auto* message = std::get_if<std::string>(&result)) return report_failure("inbox", *message);
  output::print_json(inbox_result_object(std::get<fs::path>(result), verb), mode);
  return 0;
}

}  // namespace

int kanban_from_files(const KanbanCli& cli, output::OutputMode mode) {
  // An explicit --project wins, even over a set variable. An empty VIMO_PROJECT still counts as
  // given, because env_text keeps empty values, so it goes on to the name lookup instead of
  // failing here.
  const std::optional<std::string> query = cli.project ? cli.project : env_text("VIMO_PROJECT");
  if (!query) return report_failure("no_project", "no project: pass --project <name> or set $VIMO_PROJECT");
  const auto entry = disk::resolve_project(*query);
  if (!entry) return report_failure("no_project", "no project named '" + *query + "'");
  const fs::path root = entry->root_path;
  // A change is only queued as an envelope and the state file is left alone, so a list run
  // straight afterwards can still show the old board.
  if (const auto* move = std::get_if<KanbanMove>(&cli.command)) {
    const auto envelope = move_card_envelope(move->card_id, move->column_key, envelope_sender());
    return print_inbox_result(write_inbox_envelope(root, "move", envelope), mode, "moved");
  }
  if (const auto* add = std::get_if<KanbanAddColumn>(&cli.command)) {
    const auto envelope = add_column_envelope(add->title, add->key, envelope_sender());
    return print_inbox_result(write_inbox_envelope(root, "add-column", envelope), mode, "queued");
  }
  // An empty state after the try is not a failure: it means no board has been made, and board_view
  // prints that case with exit status 0.
  std::optional<disk::KanbanState> state;
  try {
    state = disk::read_kanban_state(root);
  } catch (const Error& e) {
    return report_failure("state", e.message());
  }
  output::print_json(board_view(state), mode);
  return 0;
}

}  // namespace vimo::cli::board_tools
