#pragma once
// The declarative command-line parser that every program of the system uses.
//
// A program describes its grammar as a tree of `Command`s (long options, positional values,
// subcommands), hands its argv to `parse`, and either gets `Matches` to query by name or an
// `Exit`: the help (stdout, status 0) or a usage error (stderr, status 2) to print.
//
//   cli::Command cmd("vimo-read");
//   cmd.about("Read session output ...");
//   cmd.option("profile", "PROFILE");
//   cmd.option("tail", "TAIL").count();
//   cmd.flag("follow");
//   cmd.positional("target", "TARGET").make_required();
//   cli::Outcome outcome = cli::parse(cmd, argc, argv);
//   if (auto* exit = std::get_if<cli::Exit>(&outcome)) return cli::print_exit(*exit);
//   const cli::Matches& m = std::get<cli::Matches>(outcome);
//   std::optional<std::uint64_t> tail = m.count("tail");
//
// Matches point into the grammar: keep the Command alive (and in place) while using them.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vimo::cli {

inline constexpr int kUsageErrorStatus = 2;
// Status after the help or a usage error could not be written.
inline constexpr int kPrintFailureStatus = 3;

enum class OptionKind {
  Flag,      // takes no value
  Single,    // one value, at most once per level
  Repeated,  // one value per occurrence, kept in command-line order
};

enum class ValueType {
  Text,
  Count,  // decimal digits with an optional "+", 0 to 18446744073709551615
};

struct OptionSpec {
  std::string long_name;  // without the two hyphens
  OptionKind kind = OptionKind::Flag;
  ValueType type = ValueType::Text;
  std::string value_name;
  std::string help;
  std::optional<std::string> default_text;  // a flag with default "true" always reads true
  std::vector<std::string> allowed;         // empty: any value
  bool required = false;
  bool global = false;   // also accepted after any subcommand word below its level
  size_t position = 0;   // display position: its index among its command's options

  OptionSpec& value(std::string name);  // makes it a Single option with this value name
  OptionSpec& repeated();
  OptionSpec& count();
  OptionSpec& help_text(std::string text);
  OptionSpec& default_value(std::string text);
  OptionSpec& possible_values(std::vector<std::string> values);
  OptionSpec& make_required();
  OptionSpec& make_global();

  // "--name" or "--name <VALUE>", as usage lines and error messages show it.
  std::string display() const;
  bool takes_value() const { return kind != OptionKind::Flag; }
};

struct PositionalSpec {
  std::string id;
  std::string value_name;
  std::string help;
  bool required = false;
  bool multiple = false;  // takes every remaining word; must be the last positional

  PositionalSpec& make_required();
  PositionalSpec& make_multiple();
  PositionalSpec& help_text(std::string text);

  // "<NAME>", "[NAME]", "[NAME]..." or "<NAME>...".
  std::string display() const;
};

enum class SubcommandRule { None, Optional, Required };

class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text);       // shown by -h, the help subcommand and errors
  Command& long_about(std::string text);  // shown by --help instead, when set
  OptionSpec& flag(std::string long_name);
  OptionSpec& option(std::string long_name, std::string value_name);
  PositionalSpec& positional(std::string id, std::string value_name);
  // Adds a subcommand; the first one makes subcommands optional unless required.
  Command& subcommand(std::string name);
  Command& subcommand_required();

  const std::string& name() const { return name_; }
  const std::string& about_text() const { return about_; }
  const std::string& long_about_text() const { return long_about_; }
  const std::deque<OptionSpec>& options() const { return options_; }
  const std::deque<PositionalSpec>& positionals() const { return positionals_; }
  const std::vector<std::unique_ptr<Command>>& subcommands() const { return subcommands_; }
  SubcommandRule subcommand_rule() const { return subcommand_rule_; }
  const Command* find_subcommand(std::string_view name) const;
  const OptionSpec* find_option(std::string_view long_name) const;
  const PositionalSpec* find_positional(std::string_view id) const;

 private:
  std::string name_;
  std::string about_;
  std::string long_about_;
  std::deque<OptionSpec> options_;
  std::deque<PositionalSpec> positionals_;
  std::vector<std::unique_ptr<Command>> subcommands_;
  SubcommandRule subcommand_rule_ = SubcommandRule::None;
};

// What parsing found at one level of the command tree. Getters take option long names and
// positional ids; a global option reads the same at every level (the deepest occurrence wins).
// Asking for a name the level does not define is a programming error (std::logic_error).
class Matches {
 public:
  // True when the flag was given (or defaults to "true").
  bool flag(std::string_view name) const;
  // The value of a single-valued option or positional, else its default, else nothing.
  std::optional<std::string> value(std::string_view name) const;
  // The values of a repeated option or a multiple positional, in command-line order.
  std::vector<std::string> values(std::string_view name) const;
  // The value of a count option, else its default, else nothing.
  std::optional<std::uint64_t> count(std::string_view name) const;
  // True when the option or positional appeared on the command line (defaults do not count).
  bool given(std::string_view name) const;

  const Command& command() const { return *command_; }
  // The subcommand chosen at this level, if any.
  const Matches* subcommand() const { return sub_.get(); }
  std::string_view subcommand_name() const;

 private:
  friend class Walker;
  struct Entry {
    std::string name;
    std::vector<std::string> values;  // a flag holds one empty value per occurrence
  };
  const Entry* find(std::string_view name) const;
  Entry& entry(std::string_view name);
  const OptionSpec* option_spec(std::string_view name) const;

  const Command* command_ = nullptr;
  std::vector<const OptionSpec*> globals_;  // global options of enclosing levels
  std::vector<Entry> entries_;
  std::unique_ptr<Matches> sub_;
};

// The help text or usage error to print instead of running.
struct Exit {
  int status = 0;
  bool to_stdout = true;
  std::string text;
};

using Outcome = std::variant<Matches, Exit>;

// argv[0] is the program path; its file name is the name shown in usage lines and help.
Outcome parse(const Command& root, const std::vector<std::string>& args);
Outcome parse(const Command& root, int argc, const char* const* argv);

// Writes the exit's text to its stream and returns its status (kPrintFailureStatus, after a
// "failed printing to ..." line on stderr, when the write fails).
int print_exit(const Exit& exit);

}  // namespace vimo::cli
