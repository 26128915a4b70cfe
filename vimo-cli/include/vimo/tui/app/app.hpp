#pragma once
// The console's one state record, owned by the event loop and handed by reference to the
// reload, the drawing and the key handling.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimo/runtime/client.hpp"
#include "vimo/tui/model/rows.hpp"
#include "vimo/tui/model/ui_settings.hpp"

namespace vimo::cli::tui::app {

using Clock = std::chrono::steady_clock;

// The seven pages in tab order.
enum class Page : uint8_t { Work = 0, Board, Mux, Events, Use, Projects, Settings };
inline constexpr size_t kPageCount = 7;

// A text of more than one line (line breaks at its end do not count): a status text like
// this is a report, shown whole over the page body until Esc closes it.
bool has_several_lines(std::string_view text);

// "Work", "Board", "Mux", "Events", "Use", "Projects", "Settings".
std::string_view page_label(Page page);
Page page_at(size_t index);

// What tells the newest chunk held from another one at its cursor.
struct ChunkMark {
  std::string stream;
  std::string created_at;
  friend bool operator==(const ChunkMark&, const ChunkMark&) = default;
};

// What the transcript pane holds of the followed session: the cursor of each chunk and the
// length of its text in `TuiApp::transcript`, oldest first, and the newest chunk's mark, so a
// reload asks only for the chunks after it and notices a transcript that changed under it.
struct TranscriptWindow {
  std::optional<std::string> target;  // none: the pane holds no session's chunks
  std::deque<std::pair<int64_t, size_t>> chunks;
  ChunkMark last;
};

inline constexpr uint16_t kMaxScroll = UINT16_MAX;
// Chunks of the selected session's transcript the pane holds.
inline constexpr int kTranscriptLimit = 500;
// How far into the past an action moves the last reload, so the next cycle reloads.
inline constexpr std::chrono::seconds kStaleBy{10};
// How long the question of "X" waits for the Enter that deletes.
inline constexpr std::chrono::seconds kDeleteConfirmWindow{5};
// How long a request of the loop's own thread may wait for its answer, and how long the loop
// waits for a key action's answer before the status line says it is waiting.
inline constexpr std::chrono::milliseconds kRequestDeadline{1000};
// The client's own time-out: a key action not answered by then is late, and the status line
// says the runtime is not answering while the action still waits for its answer.
inline constexpr std::chrono::seconds kAnswerWait{15};
// How long a key action's request waits off the loop for a late answer (Esc lets it go sooner).
inline constexpr std::chrono::hours kLateAnswerLimit{24};

// The question "X" asks: the session it names, until when Enter confirms it, and whether it
// has been asked, a frame holding all of it having been written before the next key was read.
struct DeleteQuestion {
  std::string target;
  std::string title;
  Clock::time_point until;
  bool asked = false;
  // A frame was written while it was open, whether or not the window could hold all of it.
  bool drawn = false;
};

// What the last frame written whole to the terminal showed of what keys act on.
struct ShownFrame {
  // The row drawn as chosen ("session:<id>", "workflow:<id>"), or the project ("project:<id>").
  std::optional<std::string> target;
  // The delete question, all of it.
  bool question = false;
  bool operator==(const ShownFrame&) const = default;
};

class ActionInFlight;
class ReloadInFlight;
class Wakeup;

// What a key action changed of the record it ran on (a copy): only this is taken over by the
// record the loop keeps when the answer comes, so what the operator did meanwhile stands.
struct ActionChanges {
  // The active project it set (none: it made none active).
  std::optional<std::optional<std::string>> active_project_root;
  // The last project list it read.
  std::optional<json::Value> project_status;
  std::optional<Clock::time_point> power_until;
  // The settings it changed (their keys and new values), and the record the daemon stored
  // with them (none: not known to be saved).
  std::optional<json::Value> settings;
  std::optional<model::UiSettings> settings_stored;
  // The stored settings it read first, the loop's record never having read them.
  std::optional<model::UiSettings> settings_read;
};

struct TuiApp;

// How a frame names what Enter acts on: the selected row, the selected project (none when
// there is none).
std::optional<std::string> selected_row_key(const TuiApp& app);
std::optional<std::string> selected_project_key(const TuiApp& app);
// Whether the last frame written showed `key` as chosen.
bool shown_as_chosen(const TuiApp& app, const std::optional<std::string>& key);
// What Enter says where the screen shows nothing for it to act on.
inline constexpr std::string_view kNothingShownToActOn =
    "The screen shows no row for this to go to; nothing was sent.";

struct TuiApp {
  TuiApp(std::string profile_name, runtime::client::RuntimeClient runtime_client)
      : profile(std::move(profile_name)), client(std::move(runtime_client)) {}

  std::string profile;
  runtime::client::RuntimeClient client;
  model::TuiState state;
  std::string transcript;
  TranscriptWindow transcript_window;
  // How many chunks a whole tail asks for: halved after a tail too large to come in time.
  int transcript_tail_limit = kTranscriptLimit;
  std::string events_text;
  std::vector<model::BoardLane> board_lanes;
  std::vector<model::ProjectEntry> projects;
  std::string runtime_text;
  model::UiSettings settings;
  // The settings as last read from the daemon or saved to it: a change saves the keys where
  // `settings` differ from these, and the daemon merges them over the record it stores.
  model::UiSettings stored_settings;
  // The stored settings were an array, which has no keys to merge over: the next save is whole.
  bool settings_array_form = false;
  // Counts the stored records taken (read or saved), so a reload's older read does not replace
  // one an action's answer brought meanwhile.
  uint64_t stored_settings_taken = 0;
  std::optional<std::string> active_project_root;
  std::optional<std::string> followed_target;
  std::optional<Clock::time_point> power_until;
  std::optional<DeleteQuestion> question;
  ShownFrame shown;
  // The page the prompt's text was typed on: plain text runs only as that page's action.
  std::optional<Page> typed_on;
  // The last answer of several lines, shown whole over the page body, and its scroll offset.
  std::optional<std::string> report;
  uint16_t report_scroll = 0;
  // The key action whose answer is awaited; none is started while one is out.
  std::shared_ptr<ActionInFlight> action;
  // Actions let go with Esc: their answers, when they come, only say so on the status line.
  std::vector<std::shared_ptr<ActionInFlight>> let_go;
  // The reload running beside the loop, if any.
  std::shared_ptr<ReloadInFlight> reloading;
  // Wakes the loop's wait for a key when an action or a reload is over.
  std::shared_ptr<Wakeup> wakeup;
  // What the action running on this record (a copy) changed.
  ActionChanges changes;
  // Counts the transcripts taken into the pane, so a read begun before another is not taken.
  uint64_t transcript_reads = 0;
  // Counts the project lists a reload applied, so an action's older list does not replace one.
  uint64_t project_lists_applied = 0;
  // The last reload found the daemon not answering; the status line says so until one answers.
  bool not_answering = false;
  // How long a request made with this record waits for its answer.
  std::chrono::milliseconds answer_wait = kRequestDeadline;
  // Requests made with this record that the daemon answered (not refused): an action that fails
  // after one of them has carried something out.
  mutable std::atomic<uint32_t> answered{0};
  // Whether `settings` were read from the daemon: only then may a change be saved over them.
  bool settings_loaded = false;
  size_t project_selected = 0;
  size_t settings_selected = 0;
  size_t completion_selected = 0;
  uint16_t scroll = 0;
  // The offset the text pane was last drawn at; none once a key set `scroll` since.
  std::optional<uint16_t> shown_offset;
  bool follow = true;
  Page page = Page::Work;

  // The monotonic clock every timing decision reads (replaced in tests).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Time of the last reload.
  Clock::time_point last_refresh{};

  // Makes the next cycle reload at once.
  void mark_stale() { last_refresh = now() - kStaleBy; }
  // Power mode is armed while the current instant is strictly before power_until.
  bool power_armed() const { return power_until && now() < *power_until; }

  // The changes an action makes, made and noted for the record the loop keeps.
  void set_active_project(std::optional<std::string> root);
  void take_project_status(const json::Value& data);
  void arm_power_until(Clock::time_point until);
};

}  // namespace vimo::cli::tui::app
