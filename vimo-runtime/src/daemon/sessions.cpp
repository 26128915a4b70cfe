// Spawning, typing into and stopping sessions, and finding the session a target names.
#include "vimo/runtime/daemon/sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>

#include "live_session.hpp"
#include "output_channel.hpp"
#include "recorder.hpp"
#include "reply_fit.hpp"
#include "session_input.hpp"
#include "session_env.hpp"
#include "vimo/error.hpp"
#include "vimo/runtime/daemon/payload.hpp"
#include "vimo/runtime/daemon/target.hpp"
#include "vimo/runtime/spawn.hpp"
#include "vimo/text.hpp"
#include "vimo/timefmt.hpp"
#include "vimo/uuid.hpp"

namespace vimo::runtime::daemon {

namespace {

namespace fs = std::filesystem;
using core::session::Session;

// Without its own project root, a request runs in the active project.
void apply_project_defaults(RuntimeState& state, spawn::SpawnRequest& request) {
  if (request.project_root) return;
  const auto active = state.with_db([](db::RuntimeDb& db) { return db.active_project(); });
  if (!active) return;
  request.project_root = active->root;
  if (!request.project_id) request.project_id = active->id;
  if (!request.cwd) request.cwd = active->root;
}

// Run anywhere else, a program would act on the wrong files while its row names the place asked for.
void check_working_directory(const spawn::SpawnPlan& plan) {
  std::error_code ec;
  if (plan.cwd && !fs::is_directory(*plan.cwd, ec))
    throw Error(fmt::format("working directory {} is not a directory", *plan.cwd));
}

std::shared_ptr<Session> start_program(const spawn::SpawnPlan& plan, const spawn::EnvPairs& env,
                                       core::session::OutputTap tap) {
  try {
    return Session::spawn_with_output_tap(plan.program, plan.args, plan.cwd, env, plan.cols, plan.rows,
                                          std::move(tap));
  } catch (const Error& e) {
    throw e.context("spawn " + plan.program);
  } catch (const std::exception& e) {
    throw Error(e.what()).context("spawn " + plan.program);
  }
}

db::SessionRecord new_session_record(const std::string& id, const std::string& now, const spawn::SpawnPlan& plan,
                                     db::GridPosition position, std::optional<uint32_t> pid) {
  db::SessionRecord record;
  record.id = id;
  record.title = plan.title;
  record.kind = "pty";
  record.status = "running";
  record.engine = spawn::engine_text(plan.kind);
  record.command = plan.program;
  record.args = plan.args;
  record.cwd = plan.cwd;
  record.project_id = plan.project_id;
  record.project_root = plan.project_root;
  record.agent_name = plan.agent_name;
  record.team_name = plan.team_name;
  record.grid_row = position.row;
  record.grid_col = position.col;
  record.pid = pid;
  record.created_at = now;
  record.updated_at = now;
  return record;
}

// The session's "spawned" chunk and event must fit a reply, as the largest position and pid
// would make them, before anything starts.
void check_spawn_fits_reply(const std::string& id, const std::string& now, const spawn::SpawnPlan& plan) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  const db::SessionRecord record =
      new_session_record(id, now, plan, {kLargest, kLargest}, std::numeric_limits<uint32_t>::max());
  const std::string spawned = "spawned " + record.title;
  check_chunk_fits_reply("system", spawned);
  check_event_fits_reply("session.spawned", record.id, spawned, record.to_json());
}

void store_new_session(RuntimeState& state, const db::SessionRecord& record, const nlohmann::json& record_json) {
  const std::string spawned = "spawned " + record.title;
  state.with_db([&](db::RuntimeDb& db) {
    db.insert_session(record);
    db.append_transcript(record.id, "system", spawned);
    db.append_event("session.spawned", record.id, spawned, record_json);
  });
}

// A spawn that fails once its program runs must not leave an unsupervised program behind,
// nor a row that claims "running" forever.
void abandon_spawn(RuntimeState& state, Session& session, const std::string& id) {
  // SIGKILL to the whole group ends it at once; the session's reader reaps it.
  session.begin_kill(9);
  session.end_kill();
  try {
    state.with_db([&](db::RuntimeDb& db) { db.delete_session(id); });
  } catch (const std::exception&) {
  }
}

// What a send does not finish within this from its start is dropped.
constexpr auto kSendLimit = std::chrono::seconds(10);

// The part of the message the program was given, cut back to a whole character so that the
// stored text stays valid; the line feed is never part of it.
std::string_view typed_text(std::string_view message, size_t written) {
  const size_t limit = std::min(written, message.size());
  size_t end = 0;
  while (end < limit) {
    const size_t len = text::utf8_sequence_length(message, end);
    if (len == 0 || end + len > limit) break;
    end += len;
  }
  return message.substr(0, end);
}

}  // namespace

nlohmann::json session_spawn(RuntimeState& state, const nlohmann::json& payload) {
  spawn::check_engine(payload);
  spawn::SpawnRequest request = spawn::decode_spawn_request(payload);
  apply_project_defaults(state, request);
  const spawn::SpawnPlan plan = spawn::plan_spawn(std::move(request));
  check_working_directory(plan);

  const std::string id = uuid::new_v4();
  const std::string now = timefmt::store_now();
  const SessionIdentity who{state.paths().profile, state.runtime_id(), state.paths().socket.string(), id};
  check_spawn_fits_reply(id, now, plan);
  OutputChannel channel = state.recorder().new_channel();
  const std::shared_ptr<Session> session = start_program(plan, session_environment(who, plan), std::move(channel.tap));

  try {
    const db::GridPosition position = state.with_db([](db::RuntimeDb& db) { return db.next_grid_position(); });
    const db::SessionRecord record = new_session_record(id, now, plan, position, session->pid());
    const nlohmann::json record_json = record.to_json();
    store_new_session(state, record, record_json);
    state.recorder().add(id, std::move(channel.receiver));
    {
      LiveSessions& live = *state.live_sessions();
      std::lock_guard lock(live.mutex);
      live.sessions[id] = session;
    }
    return {{"session", record_json}};
  } catch (...) {
    abandon_spawn(state, *session, id);
    throw;
  }
}

asio::awaitable<nlohmann::json> session_send(RuntimeState& state, nlohmann::json payload) {
  // The bound counts from the request's start, whatever waits come before the typing.
  const auto deadline = SessionInputs::Clock::now() + kSendLimit;
  const std::string target = required_string(payload, "target");
  const std::string message = required_string(payload, "message");
  const bool enter = flag(payload, "enter", true);
  const std::string id = resolve_session(state, target);
  auto session = find_live_session(state, id);
  if (!session) throw Error(fmt::format("session {} is not live", id));

  check_chunk_fits_reply("stdin", message);
  const std::string bytes = enter ? message + "\n" : message;
  const SessionInputs::Typed typed = co_await state.inputs().type(id, std::move(session), bytes, deadline);
  if (typed.failure) {
    // What reached the program is recorded even so; the failure is what the reply says.
    try {
      if (typed.written > 0) record_sent(state, id, message, typed.written);
    } catch (const std::exception&) {
    }
    std::rethrow_exception(typed.failure);
  }
  record_sent(state, id, message, typed.written);
  co_return nlohmann::json{{"bytes", bytes.size()}, {"session_id", id}};
}

void record_sent(RuntimeState& state, const std::string& id, std::string_view message, size_t written) {
  // The bytes were typed: a store that cannot take their record now gets it later.
  std::string typed(typed_text(message, written));
  store_or_keep(state, id,
                {[id, typed = std::move(typed)](db::RuntimeDb& db) { db.append_transcript(id, "stdin", typed); },
                 [id, written](db::RuntimeDb& db) {
                   db.append_event("session.sent", id, "message sent to session", nlohmann::json{{"bytes", written}});
                 }});
}

asio::awaitable<nlohmann::json> session_kill(RuntimeState& state, nlohmann::json payload) {
  const std::string target = required_string(payload, "target");
  const bool hard = flag(payload, "hard", false);
  const std::string id = resolve_session(state, target);
  co_await stop_live_session(state, id, hard ? 9 : 15);
  state.remove_advisor_links(id);
  co_return nlohmann::json{{"session_id", id}, {"status", record_kill(state, id, hard)}};
}

std::string record_kill(RuntimeState& state, const std::string& id, bool hard) {
  const std::string status = hard ? "killed" : "stopped";
  // The program was stopped: a store that cannot take the row's update now gets it later.
  const int32_t signal = hard ? 9 : 15;
  store_or_keep(state, id,
                {[id, status](db::RuntimeDb& db) { db.update_session_status(id, status, std::nullopt); },
                 [id, status, signal](db::RuntimeDb& db) {
                   db.append_event(status == "killed" ? "session.killed" : "session.stopped", id, status,
                                   nlohmann::json{{"signal", signal}});
                 }});
  return status;
}

std::string resolve_session(RuntimeState& state, std::string_view target) {
  const auto records = state.with_db([](db::RuntimeDb& db) { return db.list_sessions(); });
  std::vector<TargetCandidate> candidates;
  candidates.reserve(records.size());
  for (const auto& record : records)
    candidates.push_back(TargetCandidate{record.id, record.title, record.grid_row, record.grid_col});
  return resolve_target(candidates, target);
}

}  // namespace vimo::runtime::daemon
