// Dispatch runs on disk and their acceptance: every phase file is read and checked before the
// first phase session starts.
#include "workflows/dispatch_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <system_error>
#include <vector>

#include "agent_payloads.hpp"
#include "live_session.hpp"
#include "project_ref.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"
#include "workflows/agent_definition.hpp"
#include "workflows/phase_files.hpp"
#include "workflows/run_lookup.hpp"
#include "workflows/run_texts.hpp"

// g++ 12 takes the frames of some coroutines here for memory of the global operator new, though
// asio's frame allocator both allocates and frees them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vimo::runtime::daemon::workflows {

namespace fs = std::filesystem;

namespace {

void create_dir(const fs::path& dir, const std::string& failure) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error::os(ec.value()).context(failure);
}

void write_file(const fs::path& path, std::string_view content) {
  io::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) throw Error::os(errno);
  io::write_all(fd.get(), content);
  if (::close(fd.release()) != 0) throw Error::os(errno);
}

// The phase sessions a run's acceptances started, in the order they started, kept on the run
// as each one starts. The last `unfinished` of them belong to an acceptance not finished yet
// (cut short by a shutdown or a failed spawn): the next acceptance does not start those phases
// again, nor any phase whose session is still live, and finishes that acceptance.
struct StartedPhase {
  std::string phase_id;
  std::optional<std::string> session_id;
};

struct PhaseRecord {
  std::vector<StartedPhase> started;
  size_t unfinished = 0;

  std::vector<StartedPhase> open_part() const {
    return {started.end() - static_cast<std::ptrdiff_t>(unfinished), started.end()};
  }
};

std::vector<StartedPhase> decode_phases(const json::Value& list) {
  if (!list.is_array()) throw Error("not a list");
  std::vector<StartedPhase> started;
  for (const json::Value& entry : list) {
    const auto phase_id = json::string_member(entry, "phase_id");
    if (!phase_id) throw Error("a phase without an id");
    const auto session_id = json::string_member(entry, "session_id");
    started.push_back({std::string(*phase_id), session_id ? std::optional<std::string>(*session_id) : std::nullopt});
  }
  return started;
}

// Stored as {"started": [...], "unfinished": N}; a bare list is the older form, which held only
// an unfinished acceptance.
PhaseRecord decode_record(const db::OptText& stored, const std::string& run_id) {
  PhaseRecord record;
  if (!stored) return record;
  try {
    const json::Value value = json::parse(*stored);
    if (value.is_array()) {
      record.started = decode_phases(value);
      record.unfinished = record.started.size();
      return record;
    }
    const json::Value* started = json::array_member(value, "started");
    if (!started) throw Error("not a record");
    record.started = decode_phases(*started);
    const std::optional<uint64_t> unfinished = json::uint64_member(value, "unfinished");
    if (!unfinished || *unfinished > record.started.size()) throw Error("a count out of range");
    record.unfinished = static_cast<size_t>(*unfinished);
  } catch (const std::exception& e) {
    throw Error(e.what()).context(fmt::format("stored dispatch phases of run {} are unreadable", run_id));
  }
  return record;
}

std::string encode_record(const PhaseRecord& record) {
  json::Value list = json::Value::array();
  for (const StartedPhase& p : record.started)
    list.push_back({{"phase_id", p.phase_id}, {"session_id", p.session_id ? json::Value(*p.session_id) : json::Value(nullptr)}});
  return json::compact(json::Value{{"started", std::move(list)}, {"unfinished", record.unfinished}});
}

std::vector<std::string> phase_ids_of(const std::vector<StartedPhase>& started) {
  std::vector<std::string> ids;
  for (const StartedPhase& p : started) ids.push_back(p.phase_id);
  return ids;
}

std::vector<std::string> session_ids_of(const std::vector<StartedPhase>& started) {
  std::vector<std::string> ids;
  for (const StartedPhase& p : started)
    if (p.session_id) ids.push_back(*p.session_id);
  return ids;
}

struct PhaseContext {
  const db::WorkflowRecord& run;
  const ProjectRef& project;
  const std::string& execution_type;
};

std::string phase_engine(const RuntimeDispatchPhase& phase, const db::WorkflowRecord& run) {
  if (phase.engine && !text::trim(*phase.engine).empty()) return validate_workflow_engine(text::trim(*phase.engine));
  return validate_workflow_engine(run.engine.value_or("codex"));
}

std::string phase_id(const RuntimeDispatchPhase& phase) {
  if (!text::trim(phase.id).empty()) return phase.id;
  return fmt::format("phase-{}", std::max<int64_t>(phase.order, 1));
}

std::string phase_title(const RuntimeDispatchPhase& phase, const PhaseContext& ctx, const std::string& id) {
  if (!text::trim(phase.title).empty()) return fmt::format("dispatch {} {}", ctx.run.feature, phase.title);
  return fmt::format("dispatch {} {}", ctx.execution_type, id);
}

std::string phase_agent(const RuntimeDispatchPhase& phase) {
  if (phase.agent && !text::trim(*phase.agent).empty()) return std::string(text::trim(*phase.agent));
  return "dispatch-phase";
}

// Every session on the run's record: those it held, then those of the phase record.
db::OptText all_workers(const db::WorkflowRecord& run, const PhaseRecord& record) {
  return worker_text(with_ids(worker_ids(run.worker_session_id), session_ids_of(record.started)));
}

// Builds the phase's payload and starts its session; its id when the reply holds one. A
// program the shutdown stopped as it started counts as started too, so that it is kept on
// record before the refusal goes on.
asio::awaitable<std::optional<std::string>> spawn_phase(const SpawnSession& spawn, const RuntimeDispatchPhase& phase,
                                                        const PhaseContext& ctx, const std::string& id,
                                                        std::exception_ptr& stopped) {
  const std::string engine = phase_engine(phase, ctx.run);
  const std::string agent = phase_agent(phase);
  const std::vector<std::string> flags = agent_flags(*ctx.project.root, agent);
  const spawn::EnvPairs env{
      {"VIMO_DISPATCH_RUN_ID", ctx.run.id},
      {"VIMO_DISPATCH_PHASE_ID", id},
      {"VIMO_DISPATCH_EXECUTION_TYPE", ctx.execution_type},
      {"VIMO_DISPATCH_PHASE_ORDER", std::to_string(phase.order)},
  };
  const json::Value payload = agent_spawn_request_with(engine, phase.prompt, phase_title(phase, ctx, id),
                                                       ctx.project.id, ctx.project.root, agent, env, flags);
  try {
    co_return spawned_session_id(co_await spawn(payload));
  } catch (const SpawnStoppedByShutdown& refused) {
    stopped = std::current_exception();
    co_return refused.session_id;
  }
}

// The phases of the list to start now: not those of the unfinished acceptance, nor those whose
// session is live. A phase id counts once per session that takes it, so that phases sharing
// an id are told apart by their number.
std::vector<const RuntimeDispatchPhase*> phases_to_start(RuntimeState& state,
                                                        const std::vector<RuntimeDispatchPhase>& phases,
                                                        const PhaseRecord& record) {
  std::map<std::string, size_t> taken;
  const size_t open_from = record.started.size() - record.unfinished;
  for (size_t i = 0; i < record.started.size(); ++i) {
    const StartedPhase& p = record.started[i];
    if (i >= open_from || (p.session_id && find_live_session(state, *p.session_id))) ++taken[p.phase_id];
  }
  std::vector<const RuntimeDispatchPhase*> left;
  for (const RuntimeDispatchPhase& phase : phases) {
    size_t& count = taken[phase_id(phase)];
    if (count > 0) {
      --count;
      continue;
    }
    left.push_back(&phase);
  }
  return left;
}

}  // namespace

fs::path dispatch_run_dir(const fs::path& project_root, std::string_view run_id) {
  return project_root / ".vimo" / "dispatch" / "runs" / std::string(run_id);
}

void write_dispatch_brief(const fs::path& project_root, std::string_view run_id, std::string_view brief) {
  const fs::path dir = dispatch_run_dir(project_root, run_id);
  const std::string shown = displayed_path(dir);
  create_dir(dir / "phases", "create dispatch phases dir " + shown);
  create_dir(dir / "retros", "create dispatch retros dir " + shown);
  with_context("write dispatch brief " + shown, [&] { write_file(dir / "dispatch.md", brief); });
}

asio::awaitable<std::optional<json::Value>> accept_dispatch_run(RuntimeState& state, const db::WorkflowRecord& run,
                                                  const std::optional<std::string>& note, const SpawnSession& spawn) {
  const std::string execution_type = parse_execution_type(run.mode);
  const ProjectRef project = resolve_project_ref(state, run.project);
  if (!project.root) co_return std::nullopt;
  const fs::path phase_dir = dispatch_run_dir(*project.root, run.id) / "phases";
  std::error_code ec;
  (void)fs::status(phase_dir, ec);  // any failure, a missing directory included, means no phases
  if (ec) co_return std::nullopt;

  std::vector<RuntimeDispatchPhase> phases = read_dispatch_phases(phase_dir);
  if (phases.empty()) co_return std::nullopt;
  if (execution_type != "wave") phases.resize(1);

  const PhaseContext ctx{run, project, execution_type};
  const std::string state_text = execution_type == "wave" ? "dispatching" : "running";
  PhaseRecord record =
      decode_record(state.with_db([&](db::RuntimeDb& db) { return db.dispatch_started(run.id); }), run.id);
  const std::vector<const RuntimeDispatchPhase*> to_start = phases_to_start(state, phases, record);
  // Every phase runs already: the reply names its sessions.
  if (to_start.empty() && record.unfinished == 0) co_return status_reply(state, run.id);
  for (const RuntimeDispatchPhase* phase : to_start) {
    const std::string id = phase_id(*phase);
    std::exception_ptr stopped;
    std::optional<std::string> session_id = co_await spawn_phase(spawn, *phase, ctx, id, stopped);
    record.started.push_back({id, std::move(session_id)});
    ++record.unfinished;
    const std::string stored = encode_record(record);
    const db::OptText worker = all_workers(run, record);
    co_await state.write(
        [&](db::RuntimeDb& db) { db.update_dispatch_acceptance(run.id, state_text, std::nullopt, worker, stored); });
    if (stopped) std::rethrow_exception(stopped);
  }

  const std::vector<StartedPhase> accepted_now = record.open_part();
  record.unfinished = 0;
  const std::string stored = encode_record(record);
  const db::OptText worker = all_workers(run, record);
  co_await state.write(
      [&](db::RuntimeDb& db) { db.update_dispatch_acceptance(run.id, state_text, note, worker, stored); });
  const json::Value accepted{{"execution_type", execution_type},
                            {"layout", parse_layout(run.layout)},
                            {"phase_ids", phase_ids_of(accepted_now)},
                            {"session_ids", session_ids_of(accepted_now)}};
  co_await state.append_event("workflow.accepted", run.id, "dispatch workflow accepted", accepted);
  co_return status_reply(state, run.id);
}

}  // namespace vimo::runtime::daemon::workflows
