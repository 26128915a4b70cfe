#include "vimo/tui/app/reload.hpp"

#include <fmt/format.h>

#include "vimo/tui/model/json_read.hpp"
#include "vimo/tui/model/panels.hpp"
#include "vimo/tui/model/timeline.hpp"

namespace vimo::cli::tui {

using json::Value;

Reply request(const TuiApp& app, std::string_view kind, Value payload) {
  try {
    auto reply = app.client.call(kind, std::move(payload));
    return Reply::of(reply.data ? std::move(*reply.data) : Value());
  } catch (const Error& e) {
    return Reply::failed(e.message());
  }
}

void load_settings(TuiApp& app) {
  const Reply r = request(app, "settings.get", Value::object());
  if (!r.ok()) return;
  const tui_settings::LoadedSettings loaded = tui_settings::settings_from_reply(r.data);
  app.settings = loaded.settings;
  app.state.status = tui_settings::reset_notice(loaded);
}

bool reload_due(const TuiApp& app) {
  return std::chrono::duration_cast<std::chrono::seconds>(app.now() - app.last_refresh) >= kReloadEvery;
}

namespace {

// The transcript pane follows the selected row: a new target starts at the bottom again.
void reload_selected_transcript(TuiApp& app) {
  const TuiState& s = app.state;
  if (s.selected >= s.rows.size() || !s.rows[s.selected].target) return;
  const TuiRow& row = s.rows[s.selected];
  if (app.followed_target != row.target) {
    app.followed_target = row.target;
    app.follow = true;
    app.scroll = 0;
  }
  switch (row.kind) {
    case RowKind::Pty: {
      const Reply r = request(app, "transcript.tail", Value{{"limit", kTranscriptLimit}, {"target", *row.target}});
      if (r.ok()) app.transcript = transcript_text(r.data);
      break;
    }
    case RowKind::Dispatch:
    case RowKind::Eternal:
      app.transcript = run_summary(row);
      break;
    case RowKind::Todo:
      break;
  }
}

}  // namespace

void reload(TuiApp& app) {
  const Reply sessions = request(app, "session.list", Value::object());
  if (!sessions.ok()) {
    rebuild_rows(app.state, sessions, Reply::of(Value()), Reply::of(Value()));
    app.last_refresh = app.now();
    return;
  }
  const Reply dispatch = request(app, "workflow.list", Value{{"kind", "dispatch"}});
  const Reply eternal = request(app, "workflow.list", Value{{"kind", "eternal"}});
  rebuild_rows(app.state, sessions, dispatch, eternal);
  reload_selected_transcript(app);

  const Reply events = request(app, "events.list", Value{{"limit", kEventsLimit}});
  app.events_text = events.ok() ? timeline_text(app.settings.human_events, events.data) : std::string();

  const Reply board = request(app, "kanban.snapshot", Value::object());
  app.board_lanes = board.ok() ? lanes_from_snapshot(board.data) : std::vector<BoardLane>{};

  const Reply status = request(app, "runtime.status", Value::object());
  app.runtime_text = status.ok() ? runtime_text(status.data) : std::string();

  const Reply projects = request(app, "project.status", Value::object());
  if (projects.ok() && !projects.data.is_null())
    apply_project_status(app.projects, app.project_selected, app.active_project_root, projects.data);

  app.last_refresh = app.now();
}

std::string runtime_text(const Value& data) {
  const Value none;
  const Value& d = data.is_object() ? data : none;
  std::string active = "none";
  if (const Value* p = object_at(d, "active_project"))
    if (const auto root = string_at(*p, "root")) active = std::string(*root);
  const auto live = u64_at(d, "live_sessions");
  const auto schema = i64_at(d, "schema_version");
  return fmt::format(
      "Profile: {}\nRuntime: {}\nLive sessions: {}\nSchema: {}\nActive project: {}\n\nSocket:\n{}\n\nDatabase:\n{}",
      string_or(d, "profile", "unknown"), short_id(string_or(d, "runtime_id", "")), live ? *live : 0,
      schema ? std::to_string(*schema) : std::string("unknown"), active, string_or(d, "socket", ""),
      string_or(d, "db", ""));
}

}  // namespace vimo::cli::tui
