/*
 * Gives the session tools a common start, one place where errors become exit statuses, and helpers
 * for reaching the daemon and reading its reply.
 */
#include "session_tools/tool_frame.hpp"

#include "vimo/cli/output.hpp"
#include "vimo/runtime/profile.hpp"

namespace vimo::cli::session_tools {

int run_tool(const cli::Command& grammar, int argc, const char* const* argv,
             const std::function<int(const cli::Matches&)>& body) {
  cli::output::start_program();
  const cli::Outcome outcome = cli::parse(grammar, argc, argv);
  if (const auto* exit = std::get_if<cli::Exit>(&outcome)) return cli::print_exit(*exit);
  try {
    return body(std::get<cli::Matches>(outcome));
  } catch (const Error& e) {
    // Caught ahead of std::exception so that the error's own report is printed; other exceptions
    // only have what() to wrap.
    return cli::output::print_error(e);
  } catch (const std::exception& e) {
    return cli::output::print_error(Error(e.what()));
  }
}

runtime::client::RuntimeClient reach_daemon(const std::optional<std::string>& profile) {
  std::optional<std::string_view> name;
  // The view borrows the caller's string, which outlives the call below.
  if (profile) name = *profile;
  return runtime::client::ensure_daemon(runtime::profile::profile_from_env(name));
}

json::Value reply_data(const runtime::protocol::RuntimeResponse& response, json::Value fallback) {
  if (!response.data || response.data->is_null()) return fallback;
  return *response.data;
}

}  // namespace vimo::cli::session_tools
