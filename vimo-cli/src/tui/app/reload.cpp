#include "vimo/tui/app/reload.hpp"

#include <fmt/format.h>

#include "vimo/json.hpp"
#include "vimo/tui/model/panels.hpp"
#include "vimo/tui/model/timeline.hpp"

namespace vimo::cli::tui::app {

using json::Value;

namespace {

// The requests of one reload share one deadline. Once a request times out or a stop is asked,
// the ones after it are not sent: each answers nothing, and the reload keeps what it has.
class Requests {
 public:
  explicit Requests(const TuiApp& app) : app_(app), deadline_(request_deadline(kReloadDeadline)) {}

  std::optional<model::Reply> operator()(std::string_view kind, Value payload) {
    if (g_stop_signal != 0) cut_ = true;
    if (cut_) return std::nullopt;
    try {
      return model::Reply::of(call_data(app_, kind, std::move(payload), deadline_));
    } catch (const NotAnswering&) {
      cut_ = true;
      timed_out_ = g_stop_signal == 0;
      return std::nullopt;
    } catch (const Error& e) {
      return model::Reply::failed(e.message());
    }
  }
  bool timed_out() const { return timed_out_; }

 private:
  const TuiApp& app_;
  runtime::protocol::Deadline deadline_;
  bool cut_ = false;
  bool timed_out_ = false;
};

}  // namespace

void load_settings(TuiApp& app) {
  const model::LoadedSettings loaded =
      model::settings_from_reply(call_data(app, "settings.get", Value::object()));
  app.settings = loaded.settings;
  app.settings_loaded = true;
  app.state.status = model::reset_notice(loaded);
}

bool reload_due(const TuiApp& app) {
  return std::chrono::duration_cast<std::chrono::seconds>(app.now() - app.last_refresh) >= kReloadEvery;
}

namespace {

// Appends chunks in cursor order to the pane's text, keeping the newest kTranscriptLimit, as
// a tail of that limit would give them.
void append_chunks(TuiApp& app, const Value& chunks, size_t from) {
  TranscriptWindow& w = app.transcript_window;
  for (size_t i = from; i < chunks.size(); ++i) {
    const Value& c = chunks[i];
    const auto text = model::chunk_text(c);
    const size_t len = text ? text->size() : 0;
    if (text) app.transcript += *text;
    w.chunks.emplace_back(json::int64_member(c, "cursor").value_or(0), len);
    w.last = c;
  }
  size_t drop = 0;
  while (w.chunks.size() > size_t(kTranscriptLimit)) {
    drop += w.chunks.front().second;
    w.chunks.pop_front();
  }
  if (drop > 0) app.transcript.erase(0, drop);
}

void read_whole_tail(TuiApp& app, Requests& requests, const std::string& target) {
  const auto r = requests("transcript.tail", Value{{"limit", kTranscriptLimit}, {"target", target}});
  if (!r || !r->ok()) return;
  app.transcript.clear();
  app.transcript_window = TranscriptWindow{target, {}, Value()};
  if (const Value* chunks = json::array_member(r->data, "chunks")) append_chunks(app, *chunks, 0);
}

// Only the chunks after the newest one held, read from that one on so that a transcript that
// changed under the pane (a cursor gone backwards, another chunk at that cursor) is noticed
// and read whole again; so is a gap too long for one read.
void read_new_chunks(TuiApp& app, Requests& requests, const std::string& target) {
  TranscriptWindow& w = app.transcript_window;
  const bool holds = !w.chunks.empty();
  const int64_t after = holds ? w.chunks.back().first - 1 : 0;
  const auto r =
      requests("transcript.read", Value{{"after_cursor", after}, {"limit", kTranscriptLimit}, {"target", target}});
  if (!r || !r->ok()) return;
  const Value* chunks = json::array_member(r->data, "chunks");
  if (!chunks) return;
  const bool matches = !holds || (!chunks->empty() && (*chunks)[0] == w.last);
  if (!matches || chunks->size() >= size_t(kTranscriptLimit)) return read_whole_tail(app, requests, target);
  append_chunks(app, *chunks, holds ? 1 : 0);
}

// The transcript pane follows the selected row: a new target starts at the bottom again.
void reload_selected_transcript(TuiApp& app, Requests& requests) {
  const model::TuiState& s = app.state;
  if (s.selected >= s.rows.size() || !s.rows[s.selected].target) return;
  const model::TuiRow& row = s.rows[s.selected];
  if (app.followed_target != row.target) {
    app.followed_target = row.target;
    app.follow = true;
    app.scroll = 0;
  }
  switch (row.kind) {
    case model::RowKind::Pty:
      if (app.transcript_window.target == row.target) read_new_chunks(app, requests, *row.target);
      else read_whole_tail(app, requests, *row.target);
      break;
    case model::RowKind::Dispatch:
    case model::RowKind::Eternal:
      app.transcript = model::run_summary(row);
      app.transcript_window = TranscriptWindow{};
      break;
    case model::RowKind::Todo:
      break;
  }
}

void reload_views(TuiApp& app, Requests& requests) {
  const auto sessions = requests("session.list", Value::object());
  if (!sessions) return;
  if (!sessions->ok()) {
    model::rebuild_rows(app.state, *sessions, model::Reply::of(Value()), model::Reply::of(Value()));
    return;
  }
  const auto dispatch = requests("workflow.list", Value{{"kind", "dispatch"}});
  const auto eternal = requests("workflow.list", Value{{"kind", "eternal"}});
  if (!eternal) return;
  model::rebuild_rows(app.state, *sessions, *dispatch, *eternal);
  reload_selected_transcript(app, requests);

  if (const auto events = requests("events.list", Value{{"limit", kEventsLimit}}))
    app.events_text = events->ok() ? model::timeline_text(app.settings.human_events, events->data) : std::string();

  if (const auto board = requests("kanban.snapshot", Value::object()))
    app.board_lanes = board->ok() ? model::lanes_from_snapshot(board->data) : std::vector<model::BoardLane>{};

  if (const auto status = requests("runtime.status", Value::object()))
    app.runtime_text = status->ok() ? runtime_text(status->data) : std::string();

  const auto projects = requests("project.status", Value::object());
  if (projects && projects->ok() && !projects->data.is_null())
    model::apply_project_status(app.projects, app.project_selected, app.active_project_root, projects->data);
}

}  // namespace

void reload(TuiApp& app) {
  Requests requests(app);
  reload_views(app, requests);
  if (requests.timed_out()) app.state.status = std::string(kNotAnswering);
  else if (app.state.status == kNotAnswering) app.state.status.reset();
  app.last_refresh = app.now();
}

std::string runtime_text(const Value& data) {
  const Value none;
  const Value& d = data.is_object() ? data : none;
  std::string active = "none";
  if (const Value* p = json::object_member(d, "active_project"))
    if (const auto root = json::string_member(*p, "root")) active = std::string(*root);
  const auto live = json::uint64_member(d, "live_sessions");
  const auto schema = json::int64_member(d, "schema_version");
  return fmt::format(
      "Profile: {}\nRuntime: {}\nLive sessions: {}\nSchema: {}\nActive project: {}\n\nSocket:\n{}\n\nDatabase:\n{}",
      json::string_member_or(d, "profile", "unknown"), model::short_id(json::string_member_or(d, "runtime_id", "")), live ? *live : 0,
      schema ? std::to_string(*schema) : std::string("unknown"), active, json::string_member_or(d, "socket", ""),
      json::string_member_or(d, "db", ""));
}

}  // namespace vimo::cli::tui::app
