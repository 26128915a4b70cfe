// Workflow runs: propose, crafted, accept, reject, status, stop and list. Each store write is
// its own write, never one across a spawn, a kill or an event append.
#include <string>
#include <vector>

#include "agent_payloads.hpp"
#include "fault_points.hpp"
#include "handlers.hpp"
#include "payload.hpp"
#include "project_ref.hpp"
#include "together.hpp"
#include "vimo/json.hpp"
#include "vimo/timefmt.hpp"
#include "vimo/uuid.hpp"
#include "workflows/dispatch_run.hpp"
#include "workflows/run_lookup.hpp"
#include "workflows/run_texts.hpp"
#include "workers.hpp"

// g++ 12 takes the frames of some coroutines here for memory of the global operator new, though
// asio's frame allocator both allocates and frees them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vimo::runtime::daemon::handlers {

namespace {

using workflows::RunTexts;

json::Value text_or_null(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

RunTexts texts_of(const db::WorkflowRecord& run) { return {run.kind, run.feature, run.task, run.mode, run.layout}; }

db::WorkflowRecord new_run(const std::string& id, const RunTexts& texts, const std::optional<std::string>& project,
                           const std::string& engine, const json::Value& payload) {
  db::WorkflowRecord run;
  run.id = id;
  run.kind = texts.kind;
  run.project = project;
  run.feature = texts.feature;
  run.task = texts.task;
  run.mode = texts.mode;
  run.layout = texts.layout;
  run.engine = engine;
  run.state = "drafting";
  run.coordinator_todo_id = optional_string(payload, "coordinator_todo_id");
  run.label = optional_string(payload, "label");
  run.crafted = workflows::runtime_plan_markdown(texts);
  run.created_at = timefmt::store_now();
  run.updated_at = run.created_at;
  return run;
}

}  // namespace

asio::awaitable<json::Value> workflow_propose(Request req) {
  RunTexts texts;
  texts.kind = required_string(req.payload, "kind");
  texts.feature = required_string(req.payload, "feature");
  texts.task = required_string(req.payload, "task");
  const std::string engine = workflows::validate_workflow_engine(optional_string(req.payload, "engine").value_or("codex"));
  const std::string run_id = uuid::new_v4();
  const std::optional<std::string> project_text = optional_string(req.payload, "project");
  const ProjectRef project = resolve_project_ref(req.state, project_text);
  texts.mode = optional_string(req.payload, "mode");
  texts.layout = optional_string(req.payload, "layout");
  const bool dispatch = workflows::is_dispatch_kind(texts.kind);
  if (dispatch) {
    texts.mode = workflows::parse_execution_type(texts.mode);
    texts.layout = workflows::parse_layout(texts.layout);
    if (project.root) co_await workflows::write_dispatch_brief(req.state, *project.root, run_id, texts.task);
  }

  const db::WorkflowRecord run = new_run(run_id, texts, project_text, engine, req.payload);
  co_await req.state.write([&](db::RuntimeDb& db) { db.insert_workflow(run); });

  // Named: the spawn reads its payload until it ends.
  const json::Value architect_spawn =
      agent_spawn_request(engine, workflows::architect_prompt(texts, run_id, project.root),
                          workflows::architect_title(texts.kind, texts.feature), project.id, project.root,
                          workflows::architect_agent_name(texts.kind));
  const json::Value data = co_await session_spawn(in_process(req.state, architect_spawn));
  if (const auto architect = spawned_session_id(data)) {
    co_await req.state.write([&](db::RuntimeDb& db) {
      db.update_workflow(run_id, "drafting", run.crafted, std::nullopt, std::nullopt, architect, std::nullopt);
    });
  }
  const json::Value proposed{{"feature", texts.feature},
                            {"kind", texts.kind},
                            {"layout", text_or_null(texts.layout)},
                            {"mode", text_or_null(texts.mode)}};
  co_await req.state.append_event("workflow.proposed", run_id, "workflow proposed", proposed);
  co_return workflows::status_reply(req.state, run_id);
}

json::Value workflow_crafted(const Request& req) {
  const std::string run_id = required_string(req.payload, "run_id");
  const db::WorkflowRecord run = workflows::lookup_run(req.state, run_id);
  return {{"run_id", run_id}, {"crafted", run.crafted ? *run.crafted : workflows::runtime_plan_markdown(texts_of(run))}};
}

asio::awaitable<json::Value> workflow_accept(Request req) {
  const std::string run_id = required_string(req.payload, "run_id");
  const std::optional<std::string> note = optional_string(req.payload, "note");
  // One request that starts or stops a run's sessions at a time: a second acceptance (a retry
  // after a lost reply, a second operator) sees what the first one started.
  const LoopTurns::Turn turn = co_await req.state.run_turns().take(run_id);
  // The run and its sessions are read on a worker: a dispatch run's record may list a great
  // many, and the event loop serves every other client meanwhile.
  const db::WorkflowRecord run = co_await on_worker(req.state.workers(), [&] {
    if (fault_points::in_accept_part) fault_points::in_accept_part("reading the run");
    return workflows::lookup_run(req.state, run_id);
  });
  const json::Value status{{"run_id", run.id}};
  if (workflows::is_dispatch_kind(run.kind)) {
    const workflows::SpawnSession spawn = [&](const json::Value& payload, const NewRowWrite& with_row) {
      return spawn_session(in_process(req.state, payload), with_row);
    };
    if (co_await workflows::accept_dispatch_run(req.state, run, note, spawn)) co_return status;
  }

  // A worker still running is the acceptance's worker: the reply names it, nothing starts.
  const bool running = co_await on_worker(req.state.workers(), [&] {
    return workflows::any_live(req.state, workflows::worker_ids(run.worker_session_id));
  });
  if (running) co_return status;

  const std::string engine = workflows::validate_workflow_engine(run.engine.value_or("codex"));
  const ProjectRef project = resolve_project_ref(req.state, run.project);
  const json::Value worker_spawn =
      agent_spawn_request_with(engine, workflows::worker_prompt(texts_of(run), run.id, note),
                               workflows::worker_title(run.kind, run.feature), project.id, project.root,
                               workflows::worker_agent_name(run.kind), {}, {});
  const json::Value data = co_await session_spawn(in_process(req.state, worker_spawn));
  const std::optional<std::string> worker = spawned_session_id(data);
  co_await req.state.write([&](db::RuntimeDb& db) {
    // The earlier sessions stay on record beside the new worker.
    const db::OptText workers =
        worker ? workflows::worker_text(workflows::with_ids(workflows::worker_ids(run.worker_session_id), {*worker}))
               : db::OptText{};
    db.update_workflow(run.id, "running", std::nullopt, note, std::nullopt, std::nullopt, workers);
  });
  const json::Value accepted{{"worker_session_id", text_or_null(worker)}};
  co_await req.state.append_event("workflow.accepted", run.id, "workflow accepted", accepted);
  co_return status;
}

asio::awaitable<json::Value> workflow_reject(Request req) {
  const std::string run_id = required_string(req.payload, "run_id");
  const std::string reason = required_string(req.payload, "reason");
  const std::optional<std::string> rebrief = optional_string(req.payload, "rebrief");
  const db::WorkflowRecord run = workflows::lookup_run(req.state, run_id);
  co_await req.state.write([&](db::RuntimeDb& db) {
    db.update_workflow(run.id, "rejected", rebrief, std::nullopt, reason, std::nullopt, std::nullopt);
  });
  const json::Value rejected{{"reason", reason}};
  co_await req.state.append_event("workflow.rejected", run.id, "workflow rejected", rejected);
  co_return workflows::status_reply(req.state, run.id);
}

json::Value workflow_status(const Request& req) {
  return workflows::status_reply(req.state, required_string(req.payload, "run_id"));
}

json::Value workflow_accepted(const Request& req) {
  if (fault_points::in_accept_part) fault_points::in_accept_part("building the reply");
  return workflow_status(req);
}

namespace {

// A worker that is already gone leaves nothing to stop; the run is stopped regardless.
asio::awaitable<void> kill_quietly(RuntimeState& state, const json::Value& stop) {
  try {
    co_await session_kill(in_process(state, stop));
  } catch (const std::exception&) {
  }
}

}  // namespace

asio::awaitable<json::Value> workflow_stop(Request req) {
  const std::string run_id = required_string(req.payload, "run_id");
  // After an acceptance under way, so that the stop reaches every session it starts.
  const LoopTurns::Turn turn = co_await req.state.run_turns().take(run_id);
  const db::WorkflowRecord run = workflows::lookup_run(req.state, run_id);
  if (run.worker_session_id) {
    // Every phase at once: the run's stop then takes one escalation, not one per phase.
    std::vector<json::Value> stops;
    for (const std::string& id : workflows::worker_ids(run.worker_session_id))
      stops.push_back(json::Value{{"target", id}, {"hard", false}});
    co_await all_together(stops.size(), [&](size_t i) { return kill_quietly(req.state, stops[i]); });
  }
  co_await req.state.write([&](db::RuntimeDb& db) {
    db.update_workflow(run.id, "stopped", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  });
  co_await req.state.append_event("workflow.stopped", run.id, "workflow stopped", std::nullopt);
  co_return workflows::status_reply(req.state, run.id);
}

json::Value workflow_list(const Request& req) {
  const std::string kind = required_string(req.payload, "kind");
  const std::optional<std::string> project = optional_string(req.payload, "project");
  const std::optional<std::string> state = optional_string(req.payload, "state");
  const auto runs = req.state.with_db([&](db::RuntimeDb& db) { return db.list_workflows(kind, project, state); });
  json::Value list = json::Value::array();
  for (const auto& run : runs) list.push_back(run.to_json());
  return {{"runs", std::move(list)}};
}

}  // namespace vimo::runtime::daemon::handlers
