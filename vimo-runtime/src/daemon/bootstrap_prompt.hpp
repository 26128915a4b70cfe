#pragma once
// The prompt a bootstrap session's agent starts with.
#include <optional>
#include <string>
#include <string_view>

namespace vimo::runtime::daemon {

// The task of a known action (compared exactly) in three paragraphs, or a one-line request
// for any other action. A missing project root reads "(current project)".
std::string bootstrap_prompt(std::string_view action, const std::optional<std::string>& project_root);

}  // namespace vimo::runtime::daemon
