// Help, usage and error texts of the command-line parser, name similarity and counts.
#include <algorithm>
#include <limits>

#include "cli_render.hpp"

namespace vimo::cli::detail {

// Turns command specs into help texts, usage lines and error messages, and supplies the name
// matching and count parsing of the parser. A Level carries the command, its displayed path and
// the inherited options; render_help() and render_error() both take their usage line from
// usage_line(). The built-in help command is one shared static object, which render_help() adds to
// the command list without it being among the command's own children. Failures in parse_count()
// come back as text for a message, not as exceptions.
const Command& help_command() {
  static const Command command = [] {
    Command c("help");
    c.about("Print this message or the help of the given subcommand(s)");
    c.positional("COMMAND", "COMMAND").make_multiple().help_text("Print help for the subcommand(s)");
    return c;
  }();
  return command;
}

std::string usage_line(const Level& level) {
  const Command& command = *level.command;
  std::string out = level.path;
  if (!level.is_help_command) out += " [OPTIONS]";
  // Only the command's own required options are spelled out; the others are covered by
  // "[OPTIONS]". A path "vimo add" with a required "--name <NAME>" and an optional DIR gives "vimo
  // add [OPTIONS] --name <NAME> [DIR]".
  for (const auto& option : command.options()) {
    if (option.required) out += " " + option.display();
  }
  for (const auto& positional : command.positionals()) out += " " + positional.display();
  if (command.subcommand_rule() == SubcommandRule::Required) out += " <COMMAND>";
  if (command.subcommand_rule() == SubcommandRule::Optional) out += " [COMMAND]";
  return out;
}

namespace {

struct Row {
  std::string name;
  std::string help;
};

// One section: a heading, then each row indented by two blanks with its help text aligned.
std::string render_section(const std::string& heading, const std::vector<Row>& rows) {
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.name.size());
  std::string out = heading + ":\n";
  for (const auto& row : rows) {
    std::string line = "  " + row.name;
    // The width is the longest name in bytes, so the subtraction cannot wrap. With names of 4 and
    // 9 bytes the padding is 7 and 2 blanks, and both help texts start after 13 bytes. A row
    // without help gets no trailing blanks.
    if (!row.help.empty()) line += std::string(width - row.name.size() + 2, ' ') + row.help;
    out += line + "\n";
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Joins the parts that exist with one blank, as in "Output form [default: text] [possible values:
// text, json]".
std::string option_help(const OptionSpec& option) {
  std::vector<std::string> parts;
  if (!option.help.empty()) parts.push_back(option.help);
  if (option.takes_value() && option.default_text) {
    parts.push_back("[default: " + *option.default_text + "]");
  }
  if (!option.allowed.empty()) parts.push_back("[possible values: " + join(option.allowed, ", ") + "]");
  return join(parts, " ");
}

// Own and inherited options by display position, then by long name; -h/--help last.
std::vector<Row> option_rows(const Level& level) {
  std::vector<const OptionSpec*> options = level.inherited_globals;
  for (const auto& option : level.command->options()) options.push_back(&option);
  // Positions are numbered per command, so inherited and own options can share one; the long name
  // then decides. An inherited "config" and an own "all", both at 0, list as "all", "config".
  std::stable_sort(options.begin(), options.end(), [](const OptionSpec* a, const OptionSpec* b) {
    if (a->position != b->position) return a->position < b->position;
    return a->long_name < b->long_name;
  });
  std::vector<Row> rows;
  // The four blanks match the width of "-h, ", so that all the "--" names line up.
  for (const OptionSpec* option : options) rows.push_back({"    " + option->display(), option_help(*option)});
  rows.push_back({"-h, --help", "Print help"});
  return rows;
}

}  // namespace

std::string render_help(const Level& level, bool long_form) {
  const Command& command = *level.command;
  std::vector<std::string> blocks;
  // The long form falls back to the short text when no long one is set.
  const std::string& about =
      long_form && !command.long_about_text().empty() ? command.long_about_text() : command.about_text();
  if (!about.empty()) blocks.push_back(about + "\n");
  blocks.push_back("Usage: " + usage_line(level) + "\n");
  if (!command.subcommands().empty()) {
    std::vector<Row> rows;
    for (const auto& sub : command.subcommands()) rows.push_back({sub->name(), sub->about_text()});
    rows.push_back({help_command().name(), help_command().about_text()});
    blocks.push_back(render_section("Commands", rows));
  }
  if (!command.positionals().empty()) {
    std::vector<Row> rows;
    for (const auto& positional : command.positionals()) rows.push_back({positional.display(), positional.help});
    blocks.push_back(render_section("Arguments", rows));
  }
  if (!level.is_help_command) blocks.push_back(render_section("Options", option_rows(level)));
  // Each block already ends in a line break, so one more leaves a single blank line between
  // blocks. The parts in render_error() have no line break of their own and need two.
  return join(blocks, "\n");
}

std::string render_error(const UsageError& error, const Level& level) {
  std::vector<std::string> parts{"error: " + error.message};
  if (!error.tip.empty()) parts.push_back("  tip: " + error.tip);
  if (error.show_usage) parts.push_back("Usage: " + usage_line(level));
  parts.push_back("For more information, try '--help'.");
  return join(parts, "\n\n") + "\n";
}

namespace {

// Jaro similarity over bytes, from 0 to 1. For "lits" and "list" the window is 4 / 2 - 1 = 1, all
// 4 bytes match and 2 of them are out of order, which gives (1 + 1 + (4 - 1) / 4) / 3, about 0.92.
double jaro(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > window ? i - window : 0;
    size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      // A byte of b can be claimed only once, so repeated letters in a are not counted against the
      // same one.
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  // Walks the matched bytes of both words in step. Both sides have the same number of matches, so
  // j always finds a partner before the end of b.
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  double m = static_cast<double>(matches);
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

}  // namespace

std::optional<std::string> most_similar(std::string_view word,
                                        const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  double best_score = 0.7;
  for (const auto& candidate : candidates) {
    double score = jaro(word, candidate);
    // The comparison is strict: a score of exactly 0.7 is no suggestion, and among equal scores
    // the earliest candidate stays.
    if (score > best_score) {
      best_score = score;
      best = candidate;
    }
  }
  return best;
}

std::variant<std::uint64_t, std::string> parse_count(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  // Only one sign is removed, so "+" alone and "++1" both fail as invalid digits.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::string("invalid digit found in string");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161 a next digit of 5
    // reaches exactly the maximum and passes, while 6 lowers the limit to 1844674407370955160 and
    // fails.
    if (n > (kMax - digit) / 10) return std::string("number too large to fit in target type");
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace vimo::cli::detail
