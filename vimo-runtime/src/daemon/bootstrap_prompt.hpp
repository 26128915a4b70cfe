#pragma once
// The prompt a bootstrap session's agent starts with.
#include <optional>
#include <string>

#include "vimo/runtime/bootstrap_actions.hpp"

namespace vimo::runtime::daemon {

// The action's task in three paragraphs. A missing project root reads "(current project)".
std::string bootstrap_prompt(const BootstrapAction& action, const std::optional<std::string>& project_root);

}  // namespace vimo::runtime::daemon
