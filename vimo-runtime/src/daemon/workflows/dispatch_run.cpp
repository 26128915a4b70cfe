// Dispatch runs on disk and their acceptance: every phase file is read and checked before the
// first phase session starts.
#include "workflows/dispatch_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "agent_payloads.hpp"
#include "fault_points.hpp"
#include "live_session.hpp"
#include "project_ref.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"
#include "workers.hpp"
#include "workflows/agent_definition.hpp"
#include "workflows/dispatch_record.hpp"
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

std::string joined(std::string list, std::string_view more) {
  if (!list.empty()) list += ',';
  list += more;
  return list;
}

db::OptText text_or_none(std::string text) { return text.empty() ? db::OptText{} : db::OptText{std::move(text)}; }

// The run's record as an acceptance works on it, read once on a worker: a record of any length
// holds no other client up, and each step costs one pass over it at most, off the event loop.
struct RecordView {
  DispatchRecord record;
  std::map<std::string, size_t> live;  // per phase id: the sessions on the record still live
  std::string workers;                 // the worker text of every session on the run's record

  // On the event loop, into the room made for it: nothing the record holds is copied.
  void add(const StartedPhase& phase) {
    record.add(phase);
    workers = joined(std::move(workers), *phase.session_id);
  }
};

// As long as a session id (a hyphenated UUID), for the room made for the phases to come.
const std::string kSessionIdRoom(36, '0');

// With room for a session of each of the phases to come.
RecordView view_of_record(RuntimeState& state, const db::WorkflowRecord& run, const std::vector<std::string>& to_come) {
  if (fault_points::in_accept_part) fault_points::in_accept_part("reading the record");
  RecordView view;
  view.record = DispatchRecord::read(state.with_db([&](db::RuntimeDb& db) { return db.dispatch_started(run.id); }), run.id);
  std::vector<std::string> sessions;
  sessions.reserve(view.record.started().size());
  for (const StartedPhase& p : view.record.started()) {
    if (!p.session_id) continue;
    sessions.push_back(*p.session_id);
    if (find_live_session(state, *p.session_id)) ++view.live[p.phase_id];
  }
  view.workers = worker_text(with_ids(worker_ids(run.worker_session_id), sessions)).value_or("");
  std::vector<StartedPhase> room;
  for (const std::string& id : to_come) room.push_back({id, kSessionIdRoom});
  view.record.reserve(room);
  view.workers.reserve(view.workers.size() + to_come.size() * (kSessionIdRoom.size() + 1));
  return view;
}

// Hands the view to a worker to be freed, whichever way the acceptance ends: the entries of a
// long record take the event loop a while to free.
class FreedOnWorker {
 public:
  FreedOnWorker(RuntimeState& state, RecordView& view) : state_(state), view_(view) {}
  FreedOnWorker(const FreedOnWorker&) = delete;
  FreedOnWorker& operator=(const FreedOnWorker&) = delete;
  ~FreedOnWorker() {
    try {
      asio::post(state_.workers().pool(), [gone = std::move(view_)]() mutable { RecordView freed = std::move(gone); });
    } catch (const std::exception&) {
      // It is freed here then.
    }
  }

 private:
  RuntimeState& state_;
  RecordView& view_;
};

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

// Builds the phase's payload and starts its session, which `keep` puts on the run's record
// with its row. A program the shutdown stopped as it started counts as started too: `stopped`
// then holds the refusal, for after it is kept on record.
asio::awaitable<void> spawn_phase(const SpawnSession& spawn, const RuntimeDispatchPhase& phase,
                                  const PhaseContext& ctx, const std::string& id, const NewRowWrite& keep,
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
    co_await spawn(payload, keep);
  } catch (const SpawnStoppedByShutdown&) {
    stopped = std::current_exception();
  }
}

void at_step(const std::string& step) {
  if (fault_points::at_accept_step) fault_points::at_accept_step(step);
}

// Starts the phases in order, each kept on the view and, with its row, on the run's record; the
// phases started go to `started`. The run's state stays as it was.
asio::awaitable<void> start_phases(RuntimeState& state, const PhaseContext& ctx, const SpawnSession& spawn,
                                   const std::vector<const RuntimeDispatchPhase*>& phases, RecordView& view,
                                   std::vector<StartedPhase>& started) {
  const std::string& run_id = ctx.run.id;
  for (const RuntimeDispatchPhase* phase : phases) {
    const std::string id = phase_id(*phase);
    // Runs on the store's writer while this task awaits the spawn.
    std::optional<std::string> session_id;
    const NewRowWrite keep = [&](db::RuntimeDb& db, const std::string& session) {
      if (fault_points::in_accept_part) fault_points::in_accept_part("storing phase " + id);
      db.update_dispatch_acceptance(run_id, std::nullopt, std::nullopt, joined(view.workers, session),
                                    view.record.text_with({id, session}));
      session_id = session;
    };
    std::exception_ptr stopped, failure;
    try {
      co_await spawn_phase(spawn, *phase, ctx, id, keep, stopped);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A row stored and then given up (its program could not run) goes from the record too.
      if (session_id) {
        try {
          co_await state.write([&](db::RuntimeDb& db) {
            db.update_dispatch_acceptance(run_id, std::nullopt, std::nullopt, text_or_none(view.workers),
                                          view.record.text());
          });
        } catch (const std::exception&) {
          // The spawn's failure is the one to tell.
        }
      }
      std::rethrow_exception(failure);
    }
    started.push_back({id, session_id.value()});
    view.add(started.back());
    if (stopped) std::rethrow_exception(stopped);
    at_step("started " + id);
  }
}

// The phases of the list to start now: those without a live session on the record. A phase id
// counts once per live session, so that phases sharing an id are told apart by their number.
std::vector<const RuntimeDispatchPhase*> phases_to_start(const std::vector<RuntimeDispatchPhase>& phases,
                                                        std::map<std::string, size_t> live) {
  std::vector<const RuntimeDispatchPhase*> left;
  for (const RuntimeDispatchPhase& phase : phases) {
    size_t& count = live[phase_id(phase)];
    if (count > 0) {
      --count;
      continue;
    }
    left.push_back(&phase);
  }
  return left;
}

// An acceptance's failure says which sessions it had started: they run on, on the run's record.
// The shutdown's refusal stays as it is.
[[noreturn]] void rethrow_naming(const std::exception_ptr& failure, const std::vector<std::string>& started) {
  if (started.empty()) std::rethrow_exception(failure);
  const std::string sessions = started.size() == 1
                                   ? fmt::format("session {} was started and stays", started.front())
                                   : fmt::format("sessions {} were started and stay", fmt::join(started, ", "));
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    if (e.message() == kShuttingDown) throw;
    throw e.context(fmt::format("{}; {} on the run", e.message(), sessions));
  } catch (const std::exception& e) {
    throw Error(e.what()).context(fmt::format("{}; {} on the run", e.what(), sessions));
  }
}

}  // namespace

fs::path dispatch_run_dir(const fs::path& project_root, std::string_view run_id) {
  return project_root / ".vimo" / "dispatch" / "runs" / std::string(run_id);
}

asio::awaitable<void> write_dispatch_brief(RuntimeState& state, const fs::path& project_root, std::string_view run_id,
                                           std::string_view brief) {
  co_await on_worker(state.workers(), [&] {
    // The architect works there: a project that is not there is refused as its spawn would be,
    // and nothing is made in its place.
    std::error_code ec;
    if (!fs::is_directory(project_root, ec))
      throw Error(fmt::format("working directory {} is not a directory", displayed_path(project_root)));
    const fs::path dir = dispatch_run_dir(project_root, run_id);
    const std::string shown = displayed_path(dir);
    create_dir(dir / "phases", "create dispatch phases dir " + shown);
    create_dir(dir / "retros", "create dispatch retros dir " + shown);
    with_context("write dispatch brief " + shown, [&] { write_file(dir / "dispatch.md", brief); });
    return true;
  });
}

namespace {

struct RunPhases {
  ProjectRef project;
  std::vector<RuntimeDispatchPhase> phases;  // none when the run has no phase directory
};

// The run's project and the phases written in its directory. Called on a worker: the project
// may sit on a path that does not answer, which must not hold the event loop.
RunPhases phases_of_run(RuntimeState& state, const db::WorkflowRecord& run) {
  if (fault_points::in_accept_part) fault_points::in_accept_part("reading the phases");
  RunPhases found{resolve_project_ref(state, run.project), {}};
  if (!found.project.root) return found;
  const fs::path phase_dir = dispatch_run_dir(*found.project.root, run.id) / "phases";
  std::error_code ec;
  (void)fs::status(phase_dir, ec);  // any failure, a missing directory included, means no phases
  if (!ec) found.phases = read_dispatch_phases(phase_dir);
  return found;
}

}  // namespace

asio::awaitable<bool> accept_dispatch_run(RuntimeState& state, const db::WorkflowRecord& run,
                                          const std::optional<std::string>& note, const SpawnSession& spawn) {
  const std::string execution_type = parse_execution_type(run.mode);
  RunPhases found = co_await on_worker(state.workers(), [&] { return phases_of_run(state, run); });
  const ProjectRef& project = found.project;
  std::vector<RuntimeDispatchPhase>& phases = found.phases;
  if (phases.empty()) co_return false;
  if (execution_type != "wave") phases.resize(1);

  const PhaseContext ctx{run, project, execution_type};
  const std::string state_text = execution_type == "wave" ? "dispatching" : "running";
  std::vector<std::string> to_come;
  for (const RuntimeDispatchPhase& phase : phases) to_come.push_back(phase_id(phase));
  RecordView view = co_await on_worker(state.workers(), [&] { return view_of_record(state, run, to_come); });
  const FreedOnWorker freed(state, view);
  const std::vector<const RuntimeDispatchPhase*> to_start = phases_to_start(phases, view.live);
  // Every phase runs already, and the acceptance that started them was finished: the reply
  // names their sessions.
  if (to_start.empty() && view.record.unfinished() == 0) co_return true;

  std::vector<StartedPhase> started_now;
  std::exception_ptr failure;
  try {
    co_await start_phases(state, ctx, spawn, to_start, view, started_now);
    view.record.finish();
    co_await state.write([&](db::RuntimeDb& db) {
      if (fault_points::in_accept_part) fault_points::in_accept_part("storing the run");
      db.update_dispatch_acceptance(run.id, state_text, note, text_or_none(view.workers), view.record.text());
    });
    at_step("stored");
    const json::Value accepted{{"execution_type", execution_type},
                              {"layout", parse_layout(run.layout)},
                              {"phase_ids", phase_ids_of(started_now)},
                              {"session_ids", session_ids_of(started_now)}};
    co_await state.append_event("workflow.accepted", run.id, "dispatch workflow accepted", accepted);
    at_step("announced");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) rethrow_naming(failure, session_ids_of(started_now));
  co_return true;
}

}  // namespace vimo::runtime::daemon::workflows
