/*
 * Turns one command line into a request for a new agent session and delivers it by one of two
 * routes. Options and environment variables are first resolved into a DeployRequest; the daemon
 * route sends it as a call and reports the session's id, the file route writes an envelope under
 * the IPC root and reports the request's id. The daemon is tried first when a runtime profile is
 * selected or the IPC root is not usable; otherwise the file is written straight away. A failure
 * that ends the run travels as a DeployFailure to deploy(), which prints it and returns 1.
 */
#include "session_tools/deploy.hpp"

#include <filesystem>
#include <system_error>

#include "session_tools/deploy_request.hpp"
#include "session_tools/ipc_root.hpp"
#include "session_tools/spawn_request_file.hpp"
#include "session_tools/tool_frame.hpp"
#include "vimo/cli/engine.hpp"
#include "vimo/cli/output.hpp"
#include "vimo/cli/paths.hpp"
#include "vimo/io.hpp"
#include "vimo/settings/shared_place.hpp"
#include "vimo/text.hpp"
#include "vimo/timefmt.hpp"
#include "vimo/uuid.hpp"

namespace vimo::cli::session_tools {

namespace fs = std::filesystem;
namespace output = cli::output;

namespace {

// A failure with the text printed on stderr as it is.
struct DeployFailure {
  std::string line;
};

// Unwinds to the catch in deploy(). Being noreturn, it can end a branch that still owes a value,
// as in envelope_text().
[[noreturn]] void fail(std::string line) { throw DeployFailure{std::move(line)}; }

// The option wins over the variable. A variable that is set but empty still counts, so an empty
// VIMO_TEAM_NAME gives an empty team, not an absent one.
std::optional<std::string> value_or_env(const cli::Matches& args, std::string_view option, const char* variable) {
  if (auto value = args.value(option)) return value;
  return env_text(variable);
}

DeployRequest resolve_request(const cli::Matches& args) {
  DeployRequest request;
  // Dereferenced without a test because the grammar marks the prompt as required.
  request.prompt = *args.value("prompt");
  request.agent = args.value("agent");
  request.team = value_or_env(args, "team", "VIMO_TEAM_NAME");
  request.project = value_or_env(args, "project", "VIMO_PROJECT_NAME");
  try {
    // An engine that is refused throws vimo::Error, which deploy() does not catch around this
    // call, so it is turned into a DeployFailure here.
    request.engine = cli::engine::normalize_session_engine(value_or_env(args, "engine", "VIMO_ENGINE"));
  } catch (const Error& e) {
    fail("vimo-deploy: " + e.message());
  }
  request.cwd = value_or_env(args, "cwd", "VIMO_PROJECT_ROOT");
  // The requester comes from the environment alone; no option overrides it.
  request.requester = env_text("VIMO_SESSION_ID");
  return request;
}

// Builds the whole text before writing, so the confirmation goes out in one call; an absent agent
// or project leaves its line out.
void print_confirmation(const std::string& first_line, const DeployRequest& request) {
  std::string text = first_line + "\n";
  if (request.agent) text += "  Agent: " + *request.agent + "\n";
  if (request.project) text += "  Project: " + *request.project + "\n";
  output::write_stdout(text);
}

// The new session's id; throws vimo::Error with the client's text or the reply's fault.
std::string deploy_through_daemon(DeployRequest request) {
  // The daemon would take a relative directory against its own.
  if (request.cwd) request.cwd = cli::paths::absolute_path(*request.cwd);
  const auto client = runtime::client::ensure_daemon(runtime::profile::profile_from_env(std::nullopt));
  const auto response = client.call("session.spawn", spawn_payload(request));
  // A reply without data, without a session or without a textual id ends in the same error below,
  // since each lookup passes the absence on.
  const json::Value* session = response.data ? json::object_member(*response.data, "session") : nullptr;
  const auto id = session ? json::string_member(*session, "id") : std::nullopt;
  if (!id) throw Error("runtime response did not include session.id");
  return std::string(*id);
}

// Stamps the request with the current UTC time. Any standard exception becomes a DeployFailure, so
// the caller needs no handler of its own for the JSON step.
std::string envelope_text(const DeployRequest& request, const std::string& id) {
  try {
    return json::pretty(spawn_envelope(request, id, timefmt::utc_seconds_z(timefmt::now())));
  } catch (const std::exception& e) {
    fail(std::string("vimo-deploy: serializing envelope failed: ") + e.what());
  }
}

// Writes the request under the IPC root; the request id.
std::string deploy_through_file(const DeployRequest& request, const fs::path& root) {
  const std::string not_running = "Vimo is not running (no IPC root at " + text::lossy_utf8(root.native()) + ")";
  const auto write_root = ipc_write_root(root);
  // A missing root and one that may not be trusted give the same message.
  if (!write_root) fail(not_running);
  // This path serves the messages only; the directory is opened through `place` and the file is
  // written through the descriptor.
  const fs::path dir = *write_root / "spawn-requests";
  // Every directory from "/" down is checked before anything is made under it, and each is
  // used through the descriptor that was checked, so none can be swapped in between.
  std::error_code ec;
  // The chain is walked from "/", so a relative root has to be made absolute against the working
  // directory first.
  const fs::path place = fs::absolute(*write_root, ec);
  if (ec) fail(not_running);
  io::UniqueFd dir_fd;
  try {
    dir_fd = settings::shared_place::open_directory_chain(place / "spawn-requests", place, true);
  } catch (const io::IoError& e) {
    fail("vimo-deploy: failed to create spawn-requests directory at " + text::lossy_utf8(dir.native()) + ": " +
         e.message());
  }
  // The opening can also end without a descriptor and without an exception; that is reported as no
  // running application.
  if (!dir_fd) fail(not_running);
  // One id names the file, stands inside the envelope and is printed to the user, so the three can
  // be matched.
  const std::string id = uuid::new_v4();
  const std::string text = envelope_text(request, id);
  try {
    write_spawn_request(dir_fd.get(), id, text);
  } catch (const Error& e) {
    fail("vimo-deploy: writing spawn request to " + text::lossy_utf8((dir / (id + ".spawn")).native()) +
         " failed: " + e.message());
  }
  return id;
}

int deploy(const cli::Matches& args) {
  try {
    const DeployRequest request = resolve_request(args);
    // The default applies only when the variable is unset or not valid UTF-8. Set but empty, it
    // gives an empty path, which ipc_root_usable() refuses, so the daemon is tried.
    const fs::path root = env_text("VIMO_IPC_ROOT").value_or(std::string(settings::shared_place::kIpcRoot));
    // Any of the profile's variables, even empty, means the caller runs under a runtime profile.
    const bool forced = runtime::profile::runtime_profile_selected(runtime::profile::EmptyVariable::Set);
    if (forced || !ipc_root_usable(root)) {
      try {
        // The call runs while the argument is being built, so nothing is printed unless a session
        // id came back.
        print_confirmation("Deploy request submitted to Vimo runtime: " + deploy_through_daemon(request), request);
        return 0;
      } catch (const Error& e) {
        // Without a profile in force, the desktop application is the next place to ask.
        if (forced) fail("vimo-deploy: runtime deploy failed: " + e.message());
      }
    }
    // Reached with a usable root, or after the daemon failed with no profile selected. The second
    // case can still succeed: a trusted link whose target does not exist yet is not usable, but
    // ipc_write_root() returns that target to be created.
    print_confirmation("Deploy request submitted: " + deploy_through_file(request, root), request);
    return 0;
  } catch (const DeployFailure& failure) {
    output::write_stderr(failure.line + "\n");
    return 1;
  }
}

}  // namespace

// The names declared here must match those resolve_request() looks up. No option gets a default
// value, so one left out stays absent and its variable can take its place.
cli::Command deploy_grammar() {
  cli::Command command("vimo-deploy");
  command.about("Deploy a new agent session on the Vimo canvas.");
  command.long_about(
      "Deploys a new agent session on the Vimo canvas.\n"
      "Run from any terminal; defaults are inherited from\n"
      "VIMO_PROJECT_NAME / VIMO_PROJECT_ROOT / VIMO_TEAM_NAME /\n"
      "VIMO_ENGINE / VIMO_SESSION_ID when set.");
  command.positional("prompt", "PROMPT")
      .make_required()
      .help_text(
          "The prompt the agent will be spawned with. The first positional argument; quote it so the shell "
          "doesn't split it");
  command.option("agent", "AGENT").help_text("Agent definition name from `.codex/agents/<name>.md`");
  command.option("team", "TEAM").help_text("Team name. Defaults to `$VIMO_TEAM_NAME` when unset");
  command.option("project", "PROJECT").help_text("Project name. Defaults to `$VIMO_PROJECT_NAME` when unset");
  command.option("engine", "ENGINE")
      .help_text(
          "Session kind in CLI-runtime mode: `codex`, `shell`, or `raw`. Defaults to `$VIMO_ENGINE`, then `codex`");
  command.option("cwd", "CWD").help_text("Working directory for the spawned tile. Defaults to `$VIMO_PROJECT_ROOT`");
  return command;
}

int deploy_main(int argc, const char* const* argv) { return run_tool(deploy_grammar(), argc, argv, deploy); }

}  // namespace vimo::cli::session_tools
