#pragma once
// Dispatch runs: the run directory written at proposal, and the phase sessions started at
// acceptance.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "state.hpp"
#include "vimo/json.hpp"
#include "vimo/runtime/db/records.hpp"

namespace vimo::runtime::daemon::workflows {

// <root>/.vimo/dispatch/runs/<run id>
std::filesystem::path dispatch_run_dir(const std::filesystem::path& project_root, std::string_view run_id);

// On a worker: creates the run directory with "phases" and "retros" and writes "dispatch.md"
// with the brief, exactly. Throws vimo::Error naming the run directory, or "working directory
// {} is not a directory" when the project root is not one (nothing is created then).
asio::awaitable<void> write_dispatch_brief(RuntimeState& state, const std::filesystem::path& project_root,
                                           std::string_view run_id, std::string_view brief);

// Starts a session from a "session.spawn" payload, with `with_row` made in the transaction
// that stores its row, and completes with that request's reply data, or throws
// SpawnStoppedByShutdown when the shutdown stopped the program it started; the payload and the
// write must outlive the task.
using SpawnSession = std::function<asio::awaitable<json::Value>(const json::Value& payload, const NewRowWrite& with_row)>;

// True when the run was handled, its phase sessions started through `spawn` (the reply is then
// the run's status); false when it has no project root, no phase directory or no phase file,
// so the caller starts an ordinary worker. Each phase session is kept on the run with its row, so that after
// a failure, a shutdown or a crash the next acceptance starts exactly the phases that have no
// live session, each once; the run's state changes only once every phase has started, and the
// event names the sessions this acceptance started. Throws on failure, naming those sessions.
asio::awaitable<bool> accept_dispatch_run(RuntimeState& state, const db::WorkflowRecord& run,
                                          const std::optional<std::string>& note, const SpawnSession& spawn);

}  // namespace vimo::runtime::daemon::workflows
