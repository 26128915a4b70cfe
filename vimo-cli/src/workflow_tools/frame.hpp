#pragma once
// The frame the workflow tools share: parse, check the engine, choose the back end (the
// desktop application's control socket or the profile's daemon), send one request, print
// the answer and end with the status of the outcome.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vimo/cli.hpp"
#include "vimo/json.hpp"

namespace vimo::cli::workflow_tools {

// Any failure after the command line was parsed.
inline constexpr int kFailureStatus = 1;

enum class Transport { Control, Runtime };

// Runtime when a profile is in force; else Control when the desktop application's pid file
// <ipc_base>/active-pid exists (links followed, so a dangling link counts as absent) in a
// place this user can trust; else Runtime.
Transport choose_transport(const std::filesystem::path& ipc_base);

// One request on the chosen back end.
struct Request {
  std::string kind;
  json::Value payload = json::Value::object();
};

// What a parsed command asks of the frame.
struct Plan {
  // The --engine text of a command that carries an engine; it is checked before anything
  // else happens, and the normalised name is handed to `request`.
  std::optional<std::string> engine;
  std::function<Request(Transport, const std::string& engine)> request;
  // The runtime reply is printed as pretty JSON whatever the output flags say.
  bool runtime_always_pretty = false;
};

struct Tool {
  std::string_view program;  // the prefix of engine errors
  std::function<Command()> grammar;
  // Called with the root level's matches, whose subcommand is set.
  std::function<Plan(const Matches&)> plan;
};

// A tool's root command: its about text, a required subcommand and the global output flags
// --human and --toon.
Command tool_root(std::string name, std::string about);

// Runs one invocation and returns its exit status.
int run_tool(const Tool& tool, int argc, const char* const* argv);
// The same with the desktop application's IPC base directory elsewhere than /tmp/vimo-ipc;
// only tests use it.
int run_tool_at(const std::filesystem::path& ipc_base, const Tool& tool, int argc, const char* const* argv);

// The value of an optional option: left out of a control payload when not given, null in a
// runtime payload.
void put_optional(json::Value& payload, const std::string& key, const std::optional<std::string>& value,
                  Transport transport);

// An option's payload key: its long name with "-" written as "_".
std::string payload_key(std::string_view long_name);

}  // namespace vimo::cli::workflow_tools
