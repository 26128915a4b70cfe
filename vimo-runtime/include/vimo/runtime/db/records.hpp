#pragma once
// The rows of the runtime store as the daemon sees them, and their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vimo/json.hpp"

namespace vimo::runtime::db {

using OptText = std::optional<std::string>;

struct SessionRecord {
  std::string id;
  std::string title;
  std::string kind;
  std::string status;
  OptText engine;
  std::string command;
  std::vector<std::string> args;
  OptText cwd;
  OptText project_id;
  OptText project_root;
  OptText agent_name;
  OptText team_name;
  std::optional<int64_t> grid_row;
  std::optional<int64_t> grid_col;
  std::optional<uint32_t> pid;
  std::string created_at;
  std::string updated_at;
  std::optional<int32_t> exit_code;
  // Stored and read back, but never part of the JSON form.
  OptText cowork_result_path;
  // When the program at `pid` started (the boot's id, clock ticks since that boot): only that
  // process is this session's leader, whoever takes the pid later.
  OptText pid_boot_id;
  std::optional<int64_t> pid_start_ticks;

  // 18 keys; absent optionals are null.
  json::Value to_json() const;
};

// A row that says its session is alive, with what names the session's leader.
struct LiveSessionRow {
  std::string id;
  std::optional<uint32_t> pid;
  OptText pid_boot_id;
  std::optional<int64_t> pid_start_ticks;
  // What tells the leader of a row older than the record of its start.
  std::string created_at;
  std::string updated_at;
};

struct TranscriptChunkRecord {
  int64_t cursor = 0;
  std::string stream;
  std::string chunk;
  std::string created_at;

  json::Value to_json() const&;
  // The same, its texts moved rather than copied: a tail's chunks run to megabytes.
  json::Value to_json() &&;
};

// One search hit; `title` is "" when the session row no longer exists.
struct TranscriptMatch {
  std::string session_id;
  std::string title;
  int64_t cursor = 0;
  std::string stream;
  std::string chunk;
  std::string created_at;

  json::Value to_json() const;
};

struct EventRecord {
  int64_t id = 0;
  std::string kind;
  OptText subject_id;
  std::string message;
  // Null when none was stored or the stored text is not valid JSON.
  json::Value payload;
  std::string created_at;

  json::Value to_json() const;
};

struct ProjectRecord {
  std::string id;
  std::string name;
  std::string root;
  std::string created_at;
  std::string updated_at;

  json::Value to_json() const;
};

struct KanbanColumnRecord {
  std::string key;
  std::string title;
  std::string kind;
  int64_t order = 0;

  json::Value to_json() const;
};

// A session's card on the board; the store only writes it and reads back its lane.
struct KanbanCardRecord {
  std::string id;
  std::string title;
  std::string lane_key;
  OptText session_id;
  OptText agent;
  OptText team;
  int64_t order_index = 0;
  std::string created_at;
  std::string updated_at;
};

struct WorkflowRecord {
  std::string id;
  std::string kind;
  OptText project;
  std::string feature;
  std::string task;
  OptText mode;
  OptText layout;
  OptText engine;
  std::string state;
  OptText coordinator_todo_id;
  OptText label;
  OptText crafted;
  OptText note;
  OptText reason;
  OptText architect_session_id;
  OptText worker_session_id;
  std::string created_at;
  std::string updated_at;

  // 18 keys; absent optionals are null.
  json::Value to_json() const;
};

}  // namespace vimo::runtime::db
