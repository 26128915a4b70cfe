#pragma once
// The model and reasoning-effort flags a dispatch phase takes from the front matter of its
// agent definition, `<project root>/.codex/agents/<agent>.md`.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vimo::runtime::daemon::workflows {

// Zero, two or four flag texts: "-c", "model=\"…\"", then "-c", "model_reasoning_effort=\"…\"".
std::vector<std::string> front_matter_flags(std::string_view definition);

// The flags of the agent's definition file; none when the name is not one plain file-name
// component or the file cannot be read.
std::vector<std::string> agent_flags(const std::filesystem::path& project_root, std::string_view agent_name);

}  // namespace vimo::runtime::daemon::workflows
