#pragma once
// The console's row model: sessions and workflow runs as one attention-ordered list, the
// selection, what typed text is sent to, and the other data pulled from refresh replies.
// Pure functions over the daemon's reply data, read leniently (the member reads of vimo/json.hpp).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/json.hpp"

namespace vimo::cli::tui::model {

using json::Value;

enum class RowKind : uint8_t { Pty = 0, Todo = 1, Eternal = 2, Dispatch = 3 };

// "pty", "todo", "eternal", "dispatch".
std::string_view row_kind_label(RowKind kind);

struct TuiRow {
  std::string id;                      // "session:<id>" or "workflow:<id>"
  std::string title;
  std::string status;
  std::optional<std::string> project;  // trimmed, absent when blank
  std::optional<std::string> target;   // the session or run id requests address
  int64_t sort_key = 0;                // creation time, seconds since the epoch; 0 when unknown
  bool live = false;                   // can receive typed text
  RowKind kind = RowKind::Pty;
  bool operator==(const TuiRow&) const = default;
};

// Where Enter with plain text goes.
struct SendTarget {
  enum class Kind { Session, Eternal, Dispatch };
  Kind kind;
  std::string id;
  bool operator==(const SendTarget&) const = default;
};

// A row as the selection and the prompt remember it across refreshes.
struct RowRef {
  RowKind kind = RowKind::Pty;
  std::string id;
  std::string title;
  bool operator==(const RowRef&) const = default;
};

struct TuiState {
  std::vector<TuiRow> rows;
  std::string input;
  std::optional<std::string> status;
  std::optional<std::string> runtime_error;
  size_t selected = 0;  // the selected row; a rebuild keeps it on the same row while it exists
  // The row selected before a failed session list emptied the rows: the next list selects it.
  std::optional<RowRef> held_selection;
  // The row the prompt's text was typed for (selected when the typing began, or chosen since).
  std::optional<RowRef> typed_for;

  std::optional<RowRef> selected_row() const;
  // The title of the row the prompt was typed for, once that row is gone (the selection then
  // has moved to another row).
  std::optional<std::string> typed_for_gone() const;

  // None when nothing is selected, the row is not live, has no target or is a task.
  std::optional<SendTarget> send_target() const;
};

struct BoardCard {
  std::string session_id;
  std::string title;
  std::string status;
  bool operator==(const BoardCard&) const = default;
};

struct BoardLane {
  std::string key;
  std::string title;
  std::vector<BoardCard> cards;
  bool operator==(const BoardLane&) const = default;
};

struct ProjectEntry {
  std::string id;
  std::string name;
  std::string root;
  bool operator==(const ProjectEntry&) const = default;
};

// One request of a refresh as the rows see it: the reply's data (null when it had none), or
// the display text of the client error.
struct Reply {
  std::optional<std::string> error;
  Value data;

  static Reply of(Value data) { return Reply{std::nullopt, std::move(data)}; }
  static Reply failed(std::string error) { return Reply{std::move(error), Value()}; }
  bool ok() const { return !error.has_value(); }
};

// At most the first 8 bytes of an id, cut back to a character boundary; shorter ids whole.
std::string short_id(std::string_view id);
// Seconds since the epoch of an RFC 3339 date-time (its offset applied), 0 when it does not parse.
int64_t sort_key_of(std::string_view rfc3339);
// Exactly "running" or "waiting".
bool is_live_status(std::string_view status);
// Rows whose status is live.
size_t count_live(const std::vector<TuiRow>& rows);

// Attention rank 0 (needs the operator) to 3.
int priority(const TuiRow& row);
// Rank, then newer first, then lower-cased title; equal rows compare equal.
std::weak_ordering row_order(const TuiRow& a, const TuiRow& b);

std::vector<TuiRow> session_rows(const Value& data);
// Replaces the rows from the session list and the two run lists, sorted; the selection follows
// its row, and falls back to its position (clamped) only when that row is gone.
// A failed session list empties the rows and sets runtime_error; a failed run list adds nothing.
void rebuild_rows(TuiState& state, const Reply& sessions, const Reply& dispatch_runs, const Reply& eternal_runs);

// What the transcript pane shows of a chunk: the daemon's text, a record's after its stream's
// name; none when it shows nothing.
std::optional<std::string> chunk_text(const Value& chunk);
std::string run_summary(const TuiRow& row);

std::vector<BoardLane> lanes_from_snapshot(const Value& data);
std::vector<BoardCard> lane_cards(const Value& cards, std::string_view lane_key);

std::vector<ProjectEntry> project_entries(const Value& array);

}  // namespace vimo::cli::tui::model
