#pragma once
// The desktop application's mirror of a project's Kanban board (<project>/.vimo/kanban/state.json),
// read strictly, and the view `vimo-kanban list` prints from it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/json.hpp"

namespace vimo::cli::disk {

struct KanbanStateProject {
  std::string id;
  std::string name;
  std::string root;
};

struct KanbanStateColumn {
  std::string id;
  std::string column_key;
  std::string title;
  int64_t order_index = 0;
};

struct KanbanStateCard {
  std::string id;
  std::string text;
  std::optional<std::string> column_key;
  int64_t order_index = 0;
  std::string status;
  std::optional<std::string> agent;
  std::string created_at;
};

struct KanbanState {
  int64_t generation = 0;
  KanbanStateProject project;
  std::vector<KanbanStateColumn> columns;
  std::vector<KanbanStateCard> cards;
};

// Decodes one state document; throws json::ParseError.
KanbanState decode_kanban_state(std::string_view text);

// The state of the project, or nothing when there is no state file. A state file that cannot
// be read or decoded, or a link on its path that leads nowhere, throws vimo::Error "cannot
// read Kanban state file <path>: <reason>": a damaged board is never shown as one still to be
// made.
std::optional<KanbanState> read_kanban_state(const std::filesystem::path& project_root);

}  // namespace vimo::cli::disk

namespace vimo::cli::board_tools {

inline constexpr std::string_view kNotInitializedNote =
    "Kanban not yet initialized for this project. Open the Kanban view in Vimo to seed defaults.";

// The board as `list` prints it; without a state, the not-initialised view with its note.
json::Value board_view(const std::optional<disk::KanbanState>& state);

}  // namespace vimo::cli::board_tools
