#pragma once
// The three workflow tools, each a table of commands on the shared frame.
#include "workflow_tools/frame.hpp"

namespace vimo::cli::workflow_tools {

const Tool& dispatch_tool();
const Tool& eternal_tool();
const Tool& bootstrap_tool();

}  // namespace vimo::cli::workflow_tools
