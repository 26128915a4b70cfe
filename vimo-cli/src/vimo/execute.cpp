#include "vimo/execute.hpp"

#include "vimo/commands.hpp"
#include "vimo/console_launch.hpp"
#include "vimo/runtime/profile.hpp"

namespace vimo::cli::vimo {

void run(const Cli& cli) {
  const std::string profile = runtime::profile::profile_from_env(cli.profile);
  if (!cli.command) return launch_console(profile);
  command_rows()[static_cast<size_t>(cli.command->kind)].run(cli.command->args, profile);
}

}  // namespace vimo::cli::vimo
