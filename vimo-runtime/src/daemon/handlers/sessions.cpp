// The session requests: spawn, list, send, kill, delete and broadcast, and finding the
// session a target names.
#include <fcntl.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "handlers.hpp"

#include "fault_points.hpp"
#include "held_view.hpp"
#include "live_session.hpp"
#include "other_thread.hpp"
#include "output_channel.hpp"
#include "payload.hpp"
#include "recorder.hpp"
#include "reply_fit.hpp"
#include "session_env.hpp"
#include "session_input.hpp"
#include "session_stop.hpp"
#include "survivors.hpp"
#include "workers.hpp"
#include "vimo/core/pty.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/spawn.hpp"
#include "vimo/runtime/target.hpp"
#include "vimo/text.hpp"
#include "vimo/timefmt.hpp"
#include "vimo/uuid.hpp"

// g++ 12 takes the frames of some coroutines here for memory of the global operator new, though
// asio's frame allocator both allocates and frees them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vimo::runtime::daemon::handlers {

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

// Run anywhere else, a program would act on the wrong files while its row names the place asked
// for. A project root the request names is held to the same rule: a session recorded under a
// project that is not there would be found under it, and nothing of it would be.
bool is_directory(const std::string& path) {
  if (fault_points::before_spawn_path) fault_points::before_spawn_path(path);
  std::error_code ec;
  return fs::is_directory(path, ec);
}

void check_places(const spawn::SpawnPlan& plan, bool own_project_root) {
  if (plan.cwd && !is_directory(*plan.cwd))
    throw Error(fmt::format("working directory {} is not a directory", *plan.cwd));
  if (own_project_root && plan.project_root && !is_directory(*plan.project_root))
    throw Error(fmt::format("project root {} is not a directory", *plan.project_root));
}

// Throws the failure with the context "spawn {program}: {reason}": the reply carries the
// outermost message alone, which so names the program and says why.
[[noreturn]] void rethrow_naming_the_program(const spawn::SpawnPlan& plan, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    throw e.context("spawn " + plan.program + ": " + e.chain().back());
  } catch (const std::exception& e) {
    throw Error(e.what()).context("spawn " + plan.program + ": " + e.what());
  }
}

// The failure as the spawn's reply gives it, so that its event says the same.
std::exception_ptr named_failure(const spawn::SpawnPlan& plan, const std::exception_ptr& failure) {
  try {
    rethrow_naming_the_program(plan, failure);
  } catch (...) {
    return std::current_exception();
  }
}

// Runs f, naming the program in its failure.
template <typename F>
auto naming_the_program(const spawn::SpawnPlan& plan, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    rethrow_naming_the_program(plan, std::current_exception());
  }
}

// How long the places a spawn names have to answer.
constexpr auto kPlacesLimit = std::chrono::seconds(10);

// The places the spawn names are looked at, the program found on PATH and forked, held, on a
// thread of its own: a path on a file system that does not answer holds that thread, never the
// event loop, and the spawn, and so a shutdown, no longer than the bound.
asio::awaitable<std::shared_ptr<ThreadOutcome<core::pty::HeldStart>>> hold_program(const spawn::SpawnPlan& plan,
                                                                                   bool own_project_root,
                                                                                   core::pty::EnvPairs env) {
  auto look = [plan, own_project_root, env = std::move(env)] {
    check_places(plan, own_project_root);
    return naming_the_program(plan, [&] {
      return core::pty::hold_start(plan.program, plan.args, plan.cwd, env, plan.cols, plan.rows);
    });
  };
  auto outcome = co_await on_thread_of_its_own(std::move(look), kPlacesLimit);
  if (!outcome)
    throw Error(fmt::format("spawn {}: its working directory, project root or program did not answer within {} s",
                            plan.program, kPlacesLimit.count()));
  co_return outcome;
}

// How long a held program has to exec once it is let run.
constexpr auto kExecLimit = std::chrono::seconds(10);
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Ends a held program off the loop: reaping it waits for it to die.
void end_held(core::pty::HeldStart held) {
  try {
    std::thread([gone = std::move(held)]() mutable { core::pty::HeldStart ended = std::move(gone); }).detach();
  } catch (const std::system_error&) {
    // Ended here, then.
  }
}

// Lets the held program run and waits, without holding the loop, until its exec has succeeded
// or failed. One that has not run within the bound (stopped before exec, its directory not
// answering) is ended and reaped.
asio::awaitable<core::pty::SpawnedChild> let_program_run(core::pty::HeldStart& held) {
  held.let_run();
  const auto executor = co_await asio::this_coro::executor;
  const int own = ::fcntl(held.exec_status_fd(), F_DUPFD_CLOEXEC, 3);
  if (own < 0) throw Error::os(errno).context("failed to wait for the program: " + Error::os_text(errno));
  auto status = std::make_shared<asio::posix::stream_descriptor>(executor, own);
  asio::steady_timer bound(executor, kExecLimit);
  bound.async_wait([status](const std::error_code& ec) {
    if (!ec) status->cancel();
  });
  auto [ec] = co_await status->async_wait(asio::posix::stream_descriptor::wait_read, kTuple);
  bound.cancel();
  if (ec) {
    end_held(std::move(held));
    if (ec == asio::error::operation_aborted)
      throw Error(fmt::format("it did not start within {} s", kExecLimit.count()));
    throw Error::os(ec.value()).context(Error::os_text(ec.value()));
  }
  co_return held.finish();
}

// The program as the PTY layer started it: its pid and when it started.
struct Leader {
  std::optional<uint32_t> pid;
  std::optional<core::pty::ProcessStart> start;
};

db::SessionRecord new_session_record(const std::string& id, const std::string& now, const spawn::SpawnPlan& plan,
                                     db::GridPosition position, const Leader& leader) {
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
  record.pid = leader.pid;
  if (leader.start) {
    record.pid_boot_id = leader.start->boot_id;
    record.pid_start_ticks = int64_t(leader.start->ticks);
  }
  record.created_at = now;
  record.updated_at = now;
  return record;
}

// The session's "spawned" chunk and event must fit a reply, as the largest position and pid
// would make them, before anything starts.
void check_spawn_fits_reply(const std::string& id, const std::string& now, const spawn::SpawnPlan& plan) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  const db::SessionRecord record =
      new_session_record(id, now, plan, {kLargest, kLargest}, Leader{std::numeric_limits<uint32_t>::max(), {}});
  const std::string spawned = "spawned " + record.title;
  check_chunk_fits_reply("system", spawned);
  check_event_fits_reply("session.spawned", record.id, spawned, record.to_json());
}

// The row at the next grid position, its "spawned" chunk, its event and the caller's own
// write, in one transaction: spawns under way together then take distinct positions, and a
// failure stores none of it. Returns the row.
asio::awaitable<db::SessionRecord> store_new_row(RuntimeState& state, const std::string& id,
                                                 const std::string& now, const spawn::SpawnPlan& plan,
                                                 const Leader& leader, const NewRowWrite& with_row) {
  co_return co_await state.write([&](db::RuntimeDb& db) {
    std::optional<db::SessionRecord> stored;
    db.in_write_transaction([&](db::RuntimeDb& tx) {
      const db::SessionRecord record = new_session_record(id, now, plan, tx.next_grid_position(), leader);
      const std::string spawned = "spawned " + record.title;
      tx.insert_session(record);
      tx.append_transcript(record.id, "system", spawned);
      tx.append_event("session.spawned", record.id, spawned, record.to_json());
      if (with_row) with_row(tx, record.id);
      stored = record;
    });
    return std::move(*stored);
  });
}

// The same, a refusal naming the program.
asio::awaitable<db::SessionRecord> store_new_session(RuntimeState& state, const std::string& id,
                                                     const std::string& now, const spawn::SpawnPlan& plan,
                                                     const Leader& leader, const NewRowWrite& with_row) {
  std::exception_ptr failure;
  try {
    co_return co_await store_new_row(state, id, now, plan, leader, with_row);
  } catch (...) {
    failure = std::current_exception();
  }
  rethrow_naming_the_program(plan, failure);
}

// Once its program has started, the row says so (its `updated_at` moves on from its creation):
// a next start that finds a row never touched since it was stored, and nothing of it running,
// knows its program never ran. Stored before the spawn answers, so an answered spawn's row
// says it ran; a store held by another connection is not waited for again (the row's write
// was), the mark is then held and stored after.
asio::awaitable<void> mark_program_started(RuntimeState& state, const std::string& id) {
  std::vector<StoreWrite> writes;
  writes.push_back(held_status(id, "running", std::nullopt, timefmt::now()));
  try {
    co_await state.recorder().record(id, std::move(writes), Recorder::Deadline::clock::now());
  } catch (const std::exception&) {
    // Unmarked, the row is still ended by the next start; a process of it found there shows it ran.
  }
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A spawn that fails once its row is stored must not leave a row that claims "running"
// forever, nor, once its program runs, an unsupervised program. The row goes, and the event
// that told of the spawn is followed by one that tells how it failed.
asio::awaitable<void> abandon_spawn(RuntimeState& state, const std::string& id, Session* session,
                                    const std::exception_ptr& failure) {
  // SIGKILL to the whole group ends it at once (the first step of a hard stop); the session's
  // reader reaps it.
  if (session) session->group_stop().step(9);
  const std::string why = failure_text(failure);
  const json::Value payload{{"error", why}, {"ran", session != nullptr}};
  try {
    co_await state.write([&](db::RuntimeDb& db) {
      db.in_write_transaction([&](db::RuntimeDb& tx) {
        tx.delete_session(id);
        tx.append_event("session.spawn_failed", id, why, payload);
      });
    });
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

// The store's record of a send once its bytes have their outcome: the "stdin" chunk of the
// message's first `written` bytes (never a cut character, never the line feed) and the
// "session.sent" event with `written`, both with the time they were typed, kept together: no
// event tells of text the transcript lacks. The bytes were typed: a store that cannot take
// their record now gets it later; any other store error is thrown. A store held by another
// connection is waited for until the send's deadline at the latest.
asio::awaitable<void> record_sent(RuntimeState& state, const std::string& id, std::string_view message,
                                  size_t written, SessionInputs::Clock::time_point deadline) {
  const timefmt::TimePoint typed_at = timefmt::now();
  std::vector<StoreWrite> sent;
  sent.push_back(held_chunk(id, "stdin", std::string(typed_text(message, written)), typed_at));
  sent.push_back(
      held_event(id, "session.sent", "message sent to session", json::Value{{"bytes", written}}, typed_at));
  std::vector<StoreWrite> writes;
  writes.push_back(held_together(std::move(sent)));
  const Recorded recorded = co_await state.recorder().record(id, std::move(writes), deadline);
  if (recorded.taken == Recorded::Taken::Lost) throw Error(recorded.failure);
  if (recorded.taken == Recorded::Taken::Unkept)
    throw Error(not_yet_kept(fmt::format("{} bytes were sent to session {}", written, id), "record", recorded.failure));
}

// With Enter pressed after it the message is trimmed; without, it is typed as given, so that
// a key alone (a carriage return, a tab) or a block's closing empty line can be sent.
std::string sent_message(const json::Value& payload, bool enter) {
  return enter ? required_string(payload, "message") : required_string_as_given(payload, "message");
}

bool matches_filter(const std::optional<std::string>& filter, const std::optional<std::string>& value) {
  return !filter || (value && *value == *filter);
}

bool takes_broadcast(const db::SessionRecord& session, const std::optional<std::string>& project_root,
                     const std::optional<std::string>& team) {
  return (session.status == "running" || session.status == "waiting") &&
         matches_filter(project_root, session.project_root) && matches_filter(team, session.team_name);
}

// The deliveries of a broadcast, all under way at once: sessions that do not read their input
// then cost it one send's bound in all, not one each. One session that cannot take the message
// does not stop the others. True for each session that took it, in the order given.
asio::awaitable<std::vector<bool>> deliver_all(RuntimeState& state, const std::vector<std::string>& ids,
                                               const std::string& message, bool enter) {
  struct Deliveries {
    Deliveries(const asio::any_io_executor& executor, size_t count)
        : taken(count, false), left(count), all_done(executor, asio::steady_timer::time_point::max()) {}
    std::vector<json::Value> payloads;  // each send reads its own until it ends
    std::vector<bool> taken;
    size_t left;
    asio::steady_timer all_done;
  };
  const auto executor = co_await asio::this_coro::executor;
  const auto deliveries = std::make_shared<Deliveries>(executor, ids.size());
  for (const std::string& id : ids)
    deliveries->payloads.push_back(json::Value{{"enter", enter}, {"message", message}, {"target", id}});
  for (size_t i = 0; i < ids.size(); ++i) {
    asio::co_spawn(executor, session_send(in_process(state, deliveries->payloads[i])),
                   [deliveries, i](const std::exception_ptr& failure, const json::Value&) {
                     deliveries->taken[i] = !failure;
                     if (--deliveries->left == 0) deliveries->all_done.cancel();
                   });
  }
  if (deliveries->left > 0) co_await deliveries->all_done.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return deliveries->taken;
}

// How a session's program ended, as its row says, once it has: nullopt while the row says it
// may run.
std::optional<std::string> ended_as(RuntimeState& state, const std::string& id) {
  static const std::set<std::string> kEnded = {"done", "exited", "failed", "stopped", "killed"};
  const auto row = shown_session(state, id);
  if (!row || kEnded.count(row->status) == 0) return std::nullopt;
  if (!row->exit_code) return row->status;
  return fmt::format("{} with exit code {}", row->status, *row->exit_code);
}

// A stop that left processes of the session running: which they are.
Error did_not_end(const std::string& id, const std::vector<pid_t>& outlived) {
  return Error(fmt::format("session {} did not end: process {} outlived SIGKILL", id, fmt::join(outlived, ", ")));
}

// A row whose processes outlived their stop is stopped again, on a worker (the stop waits
// between its signals), by the leader its row names: the processes that outlive it this time.
asio::awaitable<std::vector<pid_t>> still_outliving(RuntimeState& state, const std::string& id) {
  const auto row = shown_session(state, id);
  if (!row || row->status != "abandoned" || !row->pid) co_return std::vector<pid_t>{};
  LeftSession left{pid_t(*row->pid), std::nullopt, row->created_at};
  if (row->pid_boot_id && row->pid_start_ticks && *row->pid_start_ticks >= 0)
    left.start = core::pty::ProcessStart{*row->pid_boot_id, uint64_t(*row->pid_start_ticks)};
  auto stop = [left]() -> asio::awaitable<std::vector<LeftOutcome>> { co_return end_survivors({left}); };
  const std::vector<LeftOutcome> outcome =
      co_await asio::co_spawn(state.workers().pool(), std::move(stop), asio::use_awaitable);
  if (outcome.empty() || outcome[0].kind == LeftOutcome::Kind::Ended) co_return std::vector<pid_t>{};
  co_return outcome[0].pids;
}

}  // namespace

asio::awaitable<json::Value> session_spawn(Request req) { return spawn_session(req, {}); }

asio::awaitable<json::Value> spawn_session(Request req, NewRowWrite with_row) {
  RuntimeState& state = req.state;
  // Before any program starts: a spawn of a workflow or bootstrap under way finds the
  // shutdown begun as well as a new request does.
  if (state.shutting_down()) throw Error(kShuttingDown);
  spawn::check_engine(req.payload);
  spawn::SpawnRequest request = spawn::decode_spawn_request(req.payload);
  const bool own_project_root = request.project_root.has_value();
  apply_project_defaults(state, request);
  const spawn::SpawnPlan plan = spawn::plan_spawn(std::move(request));

  const std::string id = uuid::new_v4();
  const std::string now = timefmt::store_now();
  const SessionIdentity who{state.paths().profile, state.runtime_id(), state.paths().socket.string(), id};
  check_spawn_fits_reply(id, now, plan);
  OutputChannel channel = state.recorder().new_channel();
  // The program waits while its row is stored, so that nothing runs that is not on record: a
  // daemon killed meanwhile leaves no program (the child ends with it), and one killed later
  // leaves a row its next start ends the program by. A row the store refuses drops the child.
  const std::shared_ptr<ThreadOutcome<core::pty::HeldStart>> outcome =
      co_await hold_program(plan, own_project_root, session_environment(who, plan));
  core::pty::HeldStart held = outcome->take();
  // A named value: g++ 12 destroys a temporary with a destructor inside a co_await expression twice.
  const Leader leader{uint32_t(held.pid()), held.start()};
  const db::SessionRecord record = co_await store_new_session(state, id, now, plan, leader, with_row);
  if (fault_points::before_program_runs) fault_points::before_program_runs(plan.title, held.pid());

  std::shared_ptr<Session> session;
  std::exception_ptr failure;
  try {
    core::pty::SpawnedChild spawned = co_await let_program_run(held);
    session = Session::start_with_output_tap(std::move(spawned), plan.cols, plan.rows, std::move(channel.tap));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::exception_ptr named = named_failure(plan, failure);
    co_await abandon_spawn(state, id, nullptr, named);
    std::rethrow_exception(named);
  }
  const StartingSession starting(state.stops(), id, session);
  co_await mark_program_started(state, id);
  if (fault_points::shutdown_once_started && fault_points::shutdown_once_started(plan.title)) state.begin_shutdown();
  try {
    state.recorder().add(id, std::move(channel.receiver));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await abandon_spawn(state, id, session.get(), failure);
    std::rethrow_exception(failure);
  }
  // Stopped already when the daemon's shutdown began meanwhile: its row says so.
  const bool live = co_await add_live_session(state, id, session);
  if (!live) throw SpawnStoppedByShutdown(id);
  co_return json::Value{{"session", record.to_json()}};
}

json::Value session_list(const Request& req) {
  const auto sessions = shown_sessions(req.state);
  json::Value list = json::Value::array();
  for (const auto& session : sessions) list.push_back(session.to_json());
  return {{"sessions", std::move(list)}};
}

asio::awaitable<json::Value> session_send(Request req) {
  // The bound counts from the request's start, whatever waits come before the typing.
  const auto deadline = SessionInputs::Clock::now() + kSendLimit;
  RuntimeState& state = req.state;
  const std::string target = required_string(req.payload, "target");
  const bool enter = flag(req.payload, "enter", true);
  const std::string message = sent_message(req.payload, enter);
  const std::string id = resolve_session(state, target);
  // A session that is stopping takes no more input.
  auto session = state.stops().stopping(id) ? nullptr : find_live_session(state, id);
  if (!session) throw Error(fmt::format("session {} is not live", id));

  check_chunk_fits_reply("stdin", message);
  const std::string bytes = enter ? message + "\n" : message;
  const SessionInputs::Typed typed = co_await state.inputs().type(id, std::move(session), bytes, deadline);
  if (typed.failure) {
    // What reached the program is recorded even so; the failure is what the reply says.
    if (typed.written == 0) std::rethrow_exception(typed.failure);
    try {
      co_await record_sent(state, id, message, typed.written, deadline);
    } catch (const std::exception&) {
    }
    // A send cut short (its session's end, its bound, the terminal's error) says how much of
    // it the program was given: as much as its "stdin" chunk holds.
    throw Error(fmt::format("{}; {} of {} bytes were typed", failure_text(typed.failure),
                            typed_text(message, typed.written).size(), bytes.size()));
  }
  co_await record_sent(state, id, message, typed.written, deadline);
  co_return json::Value{{"bytes", bytes.size()}, {"session_id", id}};
}

// The record of a kill or delete that did not itself end a live program (it was not live, or
// another cause's stop ended it): written as for a session that is not live.
asio::awaitable<EndRecord> record_end_of(RuntimeState& state, const std::string& id, EndCause cause, int32_t signal,
                                         const SessionStops::Outcome& stop) {
  if (stop.began) co_return stop.record;
  EndFacts facts;
  facts.cause = cause;
  facts.signal = signal;
  co_return co_await record_end(state, id, facts);
}

asio::awaitable<json::Value> session_kill(Request req) {
  const std::string target = required_string(req.payload, "target");
  const bool hard = flag(req.payload, "hard", false);
  const std::string id = resolve_session(req.state, target);
  const int32_t signal = hard ? 9 : 15;
  const SessionStops::Outcome stop = co_await req.state.stops().stop(req.state, id, EndCause::Killed, signal);
  req.state.remove_advisor_links(id);
  if (!stop.was_live)
    if (const std::vector<pid_t> outliving = co_await still_outliving(req.state, id); !outliving.empty())
      throw did_not_end(id, outliving);
  // Nothing was signalled: the row keeps how its program ended.
  if (!stop.was_live || (!stop.began && stop.cause == EndCause::Exited))
    if (const auto ended = ended_as(req.state, id))
      throw Error(fmt::format("session {} had already ended: {}", id, *ended));
  // The program has ended; a store that cannot take its record now gets it later.
  const EndRecord record = co_await record_end_of(req.state, id, EndCause::Killed, signal, stop);
  const char* status = hard ? "killed" : "stopped";
  if (!stop.outlived.empty()) throw did_not_end(id, stop.outlived);
  if (record.taken == EndRecord::Taken::Unkept)
    throw Error(not_yet_kept(fmt::format("session {} {}", id, status), "record", record.failure));
  co_return json::Value{{"session_id", id}, {"status", status}};
}

asio::awaitable<json::Value> session_delete(Request req) {
  const std::string target = required_string(req.payload, "target");
  // Unlike a kill, a delete is hard unless asked otherwise.
  const bool hard = flag(req.payload, "hard", true);
  const std::string id = resolve_session(req.state, target);
  const int32_t signal = hard ? 9 : 15;
  const SessionStops::Outcome stop = co_await req.state.stops().stop(req.state, id, EndCause::Deleted, signal);
  req.state.remove_advisor_links(id);
  // The row stays "abandoned" while a process of it runs, whichever stop it outlived.
  if (!stop.outlived.empty()) throw did_not_end(id, stop.outlived);
  if (!stop.was_live)
    if (const std::vector<pid_t> outliving = co_await still_outliving(req.state, id); !outliving.empty())
      throw did_not_end(id, outliving);
  // Held, the row goes once the store takes it; refused for good, the reply says so and the
  // row says how its program ended.
  const EndRecord record = co_await record_end_of(req.state, id, EndCause::Deleted, signal, stop);
  if (record.taken == EndRecord::Taken::Lost) throw Error(record.failure);
  if (record.taken == EndRecord::Taken::Unkept)
    throw Error(not_yet_kept(fmt::format("session {} ended", id), "deletion", record.failure));
  co_return json::Value{{"deleted", record.removed}, {"session_id", id}};
}

asio::awaitable<json::Value> session_broadcast(Request req) {
  const bool enter = flag(req.payload, "enter", true);
  const std::string message = sent_message(req.payload, enter);
  const auto project_root = optional_string(req.payload, "project_root");
  const auto team = optional_string(req.payload, "team");
  const auto sessions = shown_sessions(req.state);

  std::vector<std::string> selected;
  for (const auto& session : sessions)
    if (takes_broadcast(session, project_root, team)) selected.push_back(session.id);
  const std::vector<bool> taken = co_await deliver_all(req.state, selected, message, enter);
  json::Value sent = json::Value::array();
  for (size_t i = 0; i < selected.size(); ++i)
    if (taken[i]) sent.push_back(selected[i]);
  co_return json::Value{{"sent", std::move(sent)}};
}

std::string resolve_session(RuntimeState& state, std::string_view target) {
  const auto records = shown_sessions(state);
  std::vector<TargetCandidate> candidates;
  candidates.reserve(records.size());
  {
    LiveSessions& live = *state.live_sessions();
    std::lock_guard lock(live.mutex);
    for (const auto& record : records)
      candidates.push_back(TargetCandidate{record.id, record.title, record.grid_row, record.grid_col,
                                           live.sessions.count(record.id) != 0});
  }
  return resolve_target(candidates, target);
}

}  // namespace vimo::runtime::daemon::handlers
