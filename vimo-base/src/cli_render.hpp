#pragma once
// Internal parts of the command-line parser: help and usage rendering, error texts,
// name similarity and count parsing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vimo/cli.hpp"

namespace vimo::cli::detail {

// A command as the walk reached it: its words as shown ("vimo project add") and the global
// options it inherits from the levels above it.
struct Level {
  const Command* command = nullptr;
  std::string path;
  std::vector<const OptionSpec*> inherited_globals;
  bool is_help_command = false;  // the parser's own `help` subcommand
};

// The parser's own `help` subcommand, listed last at every level with subcommands.
const Command& help_command();

std::string usage_line(const Level& level);
std::string render_help(const Level& level, bool long_form);

struct UsageError {
  std::string message;    // after "error: "; may span several lines
  std::string tip;        // after "  tip: "; empty for none
  bool show_usage = true;
};
std::string render_error(const UsageError& error, const Level& level);

// The candidate most like `word` (Jaro similarity above 0.7), if any.
std::optional<std::string> most_similar(std::string_view word,
                                        const std::vector<std::string>& candidates);

// A count in decimal with an optional "+"; the failure is the reason text of the error.
std::variant<std::uint64_t, std::string> parse_count(std::string_view text);

}  // namespace vimo::cli::detail
