#include "vimo/tui/app/reload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include "vimo/json.hpp"
#include "vimo/tui/model/panels.hpp"
#include "vimo/tui/model/timeline.hpp"

namespace vimo::cli::tui::app {

using json::Value;

namespace {

// Each request of a reload has its own deadline: a late or failed one drops only its own part.
// Once a stop is asked, nothing more is sent.
class Requests {
 public:
  explicit Requests(const TuiApp& app) : app_(app) {}

  // The reply, or none when it was late or a stop cut it short.
  std::optional<model::Reply> operator()(std::string_view kind, Value payload) const {
    if (g_stop_signal != 0) return std::nullopt;
    try {
      return model::Reply::of(call_data(app_, kind, std::move(payload), request_deadline(kReloadDeadline)));
    } catch (const NotAnswering&) {
      return std::nullopt;
    } catch (const Error& e) {
      return model::Reply::failed(e.message());
    }
  }

  // Requests that do not wait on each other, sent at once, each on its own thread, so that the
  // reload waits for the latest of them, not for their sum.
  std::vector<std::optional<model::Reply>> all(std::vector<std::pair<std::string_view, Value>> asks) const {
    std::vector<std::future<std::optional<model::Reply>>> pending;
    pending.reserve(asks.size());
    for (auto& [kind, payload] : asks)
      pending.push_back(std::async(std::launch::async, [this, kind = kind, payload = std::move(payload)]() mutable {
        leave_signals_to_loop();
        return (*this)(kind, std::move(payload));
      }));
    std::vector<std::optional<model::Reply>> replies;
    for (auto& f : pending) replies.push_back(f.get());
    return replies;
  }

 private:
  const TuiApp& app_;
};

}  // namespace

void load_settings(TuiApp& app) {
  const model::LoadedSettings loaded =
      model::settings_from_reply(call_data(app, "settings.get", Value::object()));
  take_stored_settings(app, loaded);
  app.state.status = model::reset_notice(loaded);
}

void take_stored_settings(TuiApp& app, const model::LoadedSettings& stored) {
  const Value unsaved = model::changed_settings(app.stored_settings, app.settings);
  app.stored_settings = stored.settings;
  app.settings_array_form = stored.array_form;
  app.settings = model::with_changed_settings(stored.settings, unsaved);
  app.settings_loaded = true;
  ++app.stored_settings_taken;
}

bool reload_due(const TuiApp& app) {
  return std::chrono::duration_cast<std::chrono::seconds>(app.now() - app.last_refresh) >= kReloadEvery;
}

namespace {

ChunkMark mark_of(const Value& chunk) {
  return ChunkMark{std::string(json::string_member(chunk, "stream").value_or("")),
                   std::string(json::string_member(chunk, "created_at").value_or(""))};
}

// Appends chunks in cursor order to the pane's text, keeping the newest kTranscriptLimit, as
// a tail of that limit would give them. Each chunk's text is the daemon's, laid out as the
// whole transcript shows it there, so the texts are joined as they come.
void append_chunks(TuiApp& app, const Value& chunks, size_t from) {
  TranscriptWindow& w = app.transcript_window;
  for (size_t i = from; i < chunks.size(); ++i) {
    const Value& c = chunks[i];
    const auto text = model::chunk_text(c);
    const size_t len = text ? text->size() : 0;
    if (text) app.transcript += *text;
    w.chunks.emplace_back(json::int64_member(c, "cursor").value_or(0), len);
    w.last = mark_of(c);
  }
  size_t drop = 0;
  while (w.chunks.size() > size_t(kTranscriptLimit)) {
    drop += w.chunks.front().second;
    w.chunks.pop_front();
  }
  if (drop > 0) app.transcript.erase(0, drop);
}

// A tail too large to come within the deadline is asked for again with half as many chunks, so
// a session of large chunks still shows its newest ones.
void read_whole_tail(TuiApp& app, const Requests& requests, const std::string& target) {
  const auto r = requests("transcript.tail",
                          Value{{"limit", app.transcript_tail_limit}, {"target", target}, {"text", true}});
  if (!r && g_stop_signal == 0) app.transcript_tail_limit = std::max(1, app.transcript_tail_limit / 2);
  if (!r || !r->ok()) return;
  app.transcript.clear();
  app.transcript_window = TranscriptWindow{target, {}, {}};
  if (const Value* chunks = json::array_member(r->data, "chunks")) append_chunks(app, *chunks, 0);
}

// Only the chunks after the newest one held, read from that one on so that a transcript that
// changed under the pane (a cursor gone backwards, another chunk at that cursor) is noticed
// and read whole again; so is a gap too long for one read.
void read_new_chunks(TuiApp& app, const Requests& requests, const std::string& target) {
  TranscriptWindow& w = app.transcript_window;
  const bool holds = !w.chunks.empty();
  const int64_t after = holds ? w.chunks.back().first - 1 : 0;
  const auto r = requests("transcript.read", Value{{"after_cursor", after},
                                                   {"limit", app.transcript_tail_limit},
                                                   {"target", target},
                                                   {"text", true}});
  if (!r || !r->ok()) return;
  const Value* chunks = json::array_member(r->data, "chunks");
  if (!chunks) return;
  // The chunk held comes first again, known by its cursor and mark: its text is not compared,
  // as a tail lays its first text out on a line of its own and a read does not.
  const auto held_again = [&](const Value& first) {
    return json::int64_member(first, "cursor") == w.chunks.back().first && mark_of(first) == w.last;
  };
  const bool matches = !holds || (!chunks->empty() && held_again((*chunks)[0]));
  if (!matches || chunks->size() >= size_t(app.transcript_tail_limit)) return read_whole_tail(app, requests, target);
  append_chunks(app, *chunks, holds ? 1 : 0);
}

// The transcript pane follows the selected row: a new target starts at the bottom again.
void reload_selected_transcript(TuiApp& app, const Requests& requests) {
  const model::TuiState& s = app.state;
  if (s.selected >= s.rows.size() || !s.rows[s.selected].target) return;
  const model::TuiRow& row = s.rows[s.selected];
  if (app.followed_target != row.target) {
    app.followed_target = row.target;
    app.follow = true;
    app.scroll = 0;
    app.transcript_tail_limit = kTranscriptLimit;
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

// What the transcript pane reads of the record, copied for a reload that runs beside the loop.
std::unique_ptr<TuiApp> reload_copy(const TuiApp& app) {
  auto w = std::make_unique<TuiApp>(app.profile, app.client);
  w->state.rows = app.state.rows;
  w->state.selected = app.state.selected;
  w->state.held_selection = app.state.held_selection;
  w->transcript = app.transcript;
  w->transcript_window = app.transcript_window;
  w->transcript_tail_limit = app.transcript_tail_limit;
  w->followed_target = app.followed_target;
  w->wakeup = app.wakeup;
  return w;
}

std::optional<std::string> selected_target(const TuiApp& app) {
  const model::TuiState& s = app.state;
  if (s.selected >= s.rows.size()) return std::nullopt;
  return s.rows[s.selected].target;
}

}  // namespace

struct ReloadInFlight::Views {
  std::optional<model::Reply> sessions;  // none: late, or a stop came first
  model::Reply dispatch = model::Reply::failed("");
  model::Reply eternal = model::Reply::failed("");
  // events, board, runtime status, projects, settings; empty when not asked
  std::vector<std::optional<model::Reply>> rest;
  // The target whose transcript the copy read, if it read one.
  std::optional<std::string> transcript_of;
};

ReloadInFlight::ReloadInFlight(const TuiApp& app, Scope scope)
    : work_(reload_copy(app)),
      scope_(scope),
      last_refresh_at_start_(app.last_refresh),
      transcript_reads_at_start_(app.transcript_reads),
      stored_settings_taken_at_start_(app.stored_settings_taken),
      views_(std::make_shared<Views>()) {}

std::shared_ptr<ReloadInFlight> ReloadInFlight::start(const TuiApp& app, Scope scope) {
  auto job = std::make_shared<ReloadInFlight>(app, scope);
  std::thread([job] {
    leave_signals_to_loop();
    job->fetch();
  }).detach();
  return job;
}

void ReloadInFlight::fetch() {
  TuiApp& w = *work_;
  Views& v = *views_;
  const Requests requests(w);
  auto read_transcript = [&] {
    reload_selected_transcript(w, requests);
    if (g_stop_signal == 0) v.transcript_of = selected_target(w);
  };
  if (scope_ == Scope::Transcript) {
    read_transcript();
  } else if ((v.sessions = requests("session.list", Value::object())) && v.sessions->ok()) {
    auto runs = requests.all({{"workflow.list", Value{{"kind", "dispatch"}}}, {"workflow.list", Value{{"kind", "eternal"}}}});
    if (runs[0]) v.dispatch = std::move(*runs[0]);
    if (runs[1]) v.eternal = std::move(*runs[1]);
    // On the copy only, to know which row's transcript to read.
    model::rebuild_rows(w.state, *v.sessions, v.dispatch, v.eternal);
    if (g_stop_signal == 0) {
      auto rest = std::async(std::launch::async, [&requests] {
        leave_signals_to_loop();
        return requests.all({{"events.list", Value{{"limit", kEventsLimit}}},
                             {"kanban.snapshot", Value::object()},
                             {"runtime.status", Value::object()},
                             {"project.status", Value::object()},
                             {"settings.get", Value::object()}});
      });
      read_transcript();
      v.rest = rest.get();
    }
  }
  std::lock_guard lock(mutex_);
  done_ = true;
  if (w.wakeup) w.wakeup->signal();
}

bool ReloadInFlight::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

namespace {

void apply_views(TuiApp& app, const std::vector<std::optional<model::Reply>>& rest, bool settings_current) {
  if (rest.size() != 5) return;
  // Before the events view, which the settings say how to show.
  if (settings_current && rest[4] && rest[4]->ok() && rest[4]->data.is_object() &&
      rest[4]->data.contains("settings"))
    take_stored_settings(app, model::settings_from_reply(rest[4]->data));
  const model::Reply none = model::Reply::failed("");
  const model::Reply& events = rest[0].value_or(none);
  const model::Reply& board = rest[1].value_or(none);
  const model::Reply& status = rest[2].value_or(none);
  app.events_text = events.ok() ? model::timeline_text(app.settings.human_events, events.data) : std::string();
  app.board_lanes = board.ok() ? model::lanes_from_snapshot(board.data) : std::vector<model::BoardLane>{};
  app.runtime_text = status.ok() ? runtime_text(status.data) : std::string();
  if (rest[3] && rest[3]->ok() && !rest[3]->data.is_null()) {
    model::apply_project_status(app.projects, app.project_selected, app.active_project_root, rest[3]->data);
    ++app.project_lists_applied;
  }
}

}  // namespace

void ReloadInFlight::apply(TuiApp& app) {
  Views& v = *views_;
  TuiApp& w = *work_;
  if (scope_ == Scope::Everything) {
    // A reload cut short by a stop changes nothing.
    if (g_stop_signal != 0) return;
    app.not_answering = !v.sessions;
    if (v.sessions) {
      model::rebuild_rows(app.state, *v.sessions, v.dispatch, v.eternal);
      if (v.sessions->ok()) apply_views(app, v.rest, app.stored_settings_taken == stored_settings_taken_at_start_);
    }
    // A mark made meanwhile (an answer came) stands: the next cycle reloads again.
    if (app.last_refresh == last_refresh_at_start_) app.last_refresh = app.now();
  }
  // The transcript is taken only for the row still selected, and only when no other read was
  // taken since this one began.
  if (!v.transcript_of || selected_target(app) != v.transcript_of || app.transcript_reads != transcript_reads_at_start_) return;
  if (app.followed_target != w.followed_target) {
    app.follow = true;
    app.scroll = 0;
  }
  app.followed_target = w.followed_target;
  app.transcript = std::move(w.transcript);
  app.transcript_window = std::move(w.transcript_window);
  app.transcript_tail_limit = w.transcript_tail_limit;
  ++app.transcript_reads;
}

void reload(TuiApp& app) {
  ReloadInFlight job(app, ReloadInFlight::Scope::Everything);
  job.fetch();
  job.apply(app);
}

namespace {

// The highlight moved to another row with a transcript than the one the pane follows.
bool selection_moved(const TuiApp& app) {
  const auto target = selected_target(app);
  return target && target != app.followed_target;
}

}  // namespace

void settle_reload(TuiApp& app) {
  if (app.reloading && app.reloading->done()) std::exchange(app.reloading, nullptr)->apply(app);
  if (app.reloading) return;
  if (reload_due(app)) app.reloading = ReloadInFlight::start(app, ReloadInFlight::Scope::Everything);
  else if (selection_moved(app)) app.reloading = ReloadInFlight::start(app, ReloadInFlight::Scope::Transcript);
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
