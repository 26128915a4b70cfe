// Grammar building blocks of the command-line parser and the queries on its result.
#include "vimo/cli.hpp"

#include <stdexcept>
#include <unistd.h>

#include <cerrno>

#include "cli_render.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"

namespace vimo::cli {

// Builds a command's grammar through chained setters and answers queries on the result of a parse.
// A Command holds options, positionals and child commands, and flag(), option(), positional() and
// subcommand() each hand back the stored item, so the calls chained after them configure that item
// in place. Matches looks a name up twice, among the entries that were given and among the
// declared specs, so a name the grammar lacks raises std::logic_error and is not mistaken for an
// absent argument. print_exit() writes the final text and turns the outcome into an exit status.
OptionSpec& OptionSpec::value(std::string name) {
  // Only a Flag changes kind here, so value() and repeated() may be called in either order and the
  // option ends up Repeated.
  if (kind == OptionKind::Flag) kind = OptionKind::Single;
  value_name = std::move(name);
  return *this;
}

OptionSpec& OptionSpec::repeated() {
  kind = OptionKind::Repeated;
  return *this;
}

OptionSpec& OptionSpec::count() {
  type = ValueType::Count;
  return *this;
}

OptionSpec& OptionSpec::help_text(std::string text) {
  help = std::move(text);
  return *this;
}

OptionSpec& OptionSpec::default_value(std::string text) {
  default_text = std::move(text);
  return *this;
}

OptionSpec& OptionSpec::possible_values(std::vector<std::string> values) {
  allowed = std::move(values);
  return *this;
}

OptionSpec& OptionSpec::make_required() {
  required = true;
  return *this;
}

OptionSpec& OptionSpec::make_global() {
  global = true;
  return *this;
}

// A flag shows as "--all"; an option named "path" with the value name "DIR" shows as "--path
// <DIR>".
std::string OptionSpec::display() const {
  std::string out = "--" + long_name;
  if (takes_value()) out += " <" + value_name + ">";
  return out;
}

PositionalSpec& PositionalSpec::make_required() {
  required = true;
  return *this;
}

PositionalSpec& PositionalSpec::make_multiple() {
  multiple = true;
  return *this;
}

PositionalSpec& PositionalSpec::help_text(std::string text) {
  help = std::move(text);
  return *this;
}

// The brackets tell whether it is required and the dots whether it repeats: "<FILE>..." is
// required and multiple, "[FILE]" is optional and single.
std::string PositionalSpec::display() const {
  std::string out = required ? "<" + value_name + ">" : "[" + value_name + "]";
  if (multiple) out += "...";
  return out;
}

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}

Command& Command::long_about(std::string text) {
  long_about_ = std::move(text);
  return *this;
}

OptionSpec& Command::flag(std::string long_name) {
  OptionSpec& entry = options_.emplace_back();
  entry.long_name = std::move(long_name);
  // The new entry is already counted, so the first option gets 0. The help text sorts by this
  // number to mix own options with inherited ones.
  entry.position = options_.size() - 1;
  return entry;
}

OptionSpec& Command::option(std::string long_name, std::string value_name) {
  // Going through flag() keeps the numbering of positions in one place; value() then turns a Flag
  // into a Single.
  return flag(std::move(long_name)).value(std::move(value_name));
}

PositionalSpec& Command::positional(std::string id, std::string value_name) {
  PositionalSpec& entry = positionals_.emplace_back();
  entry.id = std::move(id);
  entry.value_name = std::move(value_name);
  return entry;
}

// Returns the new child, not this command, so calls chained after it configure the child.
Command& Command::subcommand(std::string name) {
  // Only None gives way, so subcommand_required() holds whether it is called before or after the
  // children are added.
  if (subcommand_rule_ == SubcommandRule::None) subcommand_rule_ = SubcommandRule::Optional;
  subcommands_.push_back(std::make_unique<Command>(std::move(name)));
  return *subcommands_.back();
}

Command& Command::subcommand_required() {
  subcommand_rule_ = SubcommandRule::Required;
  return *this;
}

const Command* Command::find_subcommand(std::string_view name) const {
  for (const auto& sub : subcommands_) {
    if (sub->name() == name) return sub.get();
  }
  return nullptr;
}

const OptionSpec* Command::find_option(std::string_view long_name) const {
  for (const auto& entry : options_) {
    if (entry.long_name == long_name) return &entry;
  }
  return nullptr;
}

const PositionalSpec* Command::find_positional(std::string_view id) const {
  for (const auto& entry : positionals_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

namespace {

// Reports a query for a name or kind the grammar does not declare, which is a mistake in the
// calling program and not in what the user typed.
[[noreturn]] void unknown_name(const Command& command, std::string_view name,
                               std::string_view what) {
  throw std::logic_error("command '" + command.name() + "' has no " + std::string(what) +
                         " named '" + std::string(name) + "'");
}

}  // namespace

const Matches::Entry* Matches::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Finds the entry or creates it with no values, so a name never gets a second entry. Whoever
// creates one for a value option or a positional must add a value, because value() reads back() or
// front() without checking for an empty list.
Matches::Entry& Matches::entry(std::string_view name) {
  for (auto& e : entries_) {
    if (e.name == name) return e;
  }
  return entries_.emplace_back(Entry{std::string(name), {}});
}

const OptionSpec* Matches::option_spec(std::string_view name) const {
  // The command's own option hides an inherited global of the same name.
  if (const OptionSpec* own = command_->find_option(name)) return own;
  for (const OptionSpec* global : globals_) {
    if (global->long_name == name) return global;
  }
  return nullptr;
}

bool Matches::flag(std::string_view name) const {
  const OptionSpec* entry = option_spec(name);
  if (entry == nullptr || entry->kind != OptionKind::Flag) unknown_name(*command_, name, "flag");
  // The entry's presence is enough and its values are not read; a default text of exactly "true"
  // also turns the flag on.
  return find(name) != nullptr || entry->default_text == "true";
}

std::optional<std::string> Matches::value(std::string_view name) const {
  const Entry* e = find(name);
  if (const OptionSpec* entry = option_spec(name)) {
    if (!entry->takes_value()) unknown_name(*command_, name, "value option");
    // For an option the last value wins: with "a" and then "b" stored, this returns "b". The
    // default is used only when there is no entry at all.
    if (e != nullptr) return e->values.back();
    return entry->default_text;
  }
  if (command_->find_positional(name) == nullptr) unknown_name(*command_, name, "argument");
  // A positional gives its first value, unlike an option, and has no default to fall back on.
  if (e != nullptr) return e->values.front();
  return std::nullopt;
}

std::vector<std::string> Matches::values(std::string_view name) const {
  const OptionSpec* entry = option_spec(name);
  if (entry == nullptr && command_->find_positional(name) == nullptr) {
    unknown_name(*command_, name, "argument");
  }
  // Defaults are not consulted here: an option that was left out yields an empty list even where
  // value() would return its default text.
  if (const Entry* e = find(name)) return e->values;
  return {};
}

std::optional<std::uint64_t> Matches::count(std::string_view name) const {
  const OptionSpec* entry = option_spec(name);
  if (entry == nullptr || entry->type != ValueType::Count) unknown_name(*command_, name, "count");
  // Going through value() means that a default is parsed by the same rules as a given count.
  std::optional<std::string> text = value(name);
  if (!text) return std::nullopt;
  auto parsed = detail::parse_count(*text);
  // Given values were checked by the walk; only a malformed default can fail here.
  if (auto* n = std::get_if<std::uint64_t>(&parsed)) return *n;
  throw std::logic_error("bad default count for '--" + entry->long_name + "'");
}

bool Matches::given(std::string_view name) const {
  if (option_spec(name) == nullptr && command_->find_positional(name) == nullptr) {
    unknown_name(*command_, name, "argument");
  }
  // A default does not count as given, so this tells a typed value from one that value() filled
  // in.
  return find(name) != nullptr;
}

std::string_view Matches::subcommand_name() const {
  return sub_ ? std::string_view(sub_->command().name()) : std::string_view();
}

// Returns exit.status only when the whole text was written; a write failure gives
// kPrintFailureStatus instead, whatever status was asked for.
int print_exit(const Exit& exit) {
  try {
    io::write_all(exit.to_stdout ? STDOUT_FILENO : STDERR_FILENO, exit.text);
    return exit.status;
  } catch (const io::IoError& e) {
    const std::string line =
        std::string("failed printing to ") + (exit.to_stdout ? "stdout" : "stderr") + ": " + e.message() + "\n";
    // A second failure is swallowed because there is no other stream to report it on; the returned
    // status still shows that printing failed.
    try {
      io::write_all(STDERR_FILENO, line);
    } catch (const io::IoError&) {
    }
  }
  return kPrintFailureStatus;
}

}  // namespace vimo::cli
