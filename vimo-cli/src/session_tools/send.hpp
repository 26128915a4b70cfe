#pragma once
// vimo-send: text typed into one live session.
#include <string>
#include <vector>

#include "vimo/cli.hpp"

namespace vimo::cli::session_tools {

cli::Command send_grammar();

// The words joined by single spaces, nothing added at either end.
std::string join_message(const std::vector<std::string>& words);

// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);

int send_main(int argc, const char* const* argv);

}  // namespace vimo::cli::session_tools
