// The walk over the words of a command line: options, values, positionals and subcommands,
// then the checks of every level entered and the conversion of the values.
#include "cli_render.hpp"
#include "vimo/text.hpp"

namespace vimo::cli {

namespace {

using detail::Level;
using detail::UsageError;

// A lone "-" is not an option, so it can stand as a positional or as an option's value; "-5"
// counts as one.
bool is_option_like(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

bool is_help_word(std::string_view word) { return word == "-h" || word == "--help"; }

// Words may hold any bytes; the lossy form is for messages only, while the recorded values keep
// the bytes as given.
std::string shown(std::string_view word) { return text::lossy_utf8(word); }

std::string quote(std::string_view word) { return "'" + shown(word) + "'"; }

// Ends the walk early: a help request or a usage error.
struct Stop {
  Exit exit;
};

// A path that ends in '/' gives an empty name, for which the Walker constructor falls back on the
// root command's name.
std::string file_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Walks the words once, level by level, recording what it meets in the Matches tree.
class Walker {
 public:
  // Only references and pointers to `root` and `args` are kept, so both must outlive the walker.
  // The first frame points at the member root_, so a copied or moved Walker would still write into
  // the old object.
  Walker(const Command& root, const std::vector<std::string>& args) : args_(args) {
    std::string program = args.empty() ? std::string() : file_name(args.front());
    if (program.empty()) program = root.name();
    root_.command_ = &root;
    frames_.push_back(Frame{Level{&root, program, {}, false}, &root_});
  }

  // The checks run only after the whole walk, outermost level first, so a bad word is reported
  // before a missing argument, and a missing argument before a bad value. Globals are spread last,
  // so the checks see each option where it was written.
  Outcome run() {
    try {
      // Word 0 is the program name. next_value and walk_help_command advance index_ as well, so a
      // word they take does not come back to step.
      for (index_ = 1; index_ < args_.size(); ++index_) step(args_[index_]);
      for (const Frame& frame : frames_) check_level(frame);
      convert_values();
    } catch (Stop& stop) {
      return std::move(stop.exit);
    }
    resolve_globals();
    return std::move(root_);
  }

 private:
  // The state of one level entered. `matches` points into the tree under root_, which owns the
  // nodes.
  struct Frame {
    Level level;
    Matches* matches;
    // Counts the words handled while this level was the deepest, including the name of the
    // subcommand that ends it. Zero therefore means that nothing followed the level's own name.
    size_t own_words = 0;
    size_t next_positional = 0;
    bool options_ended = false;
  };

  // One recorded value, checked after the walk.
  struct Recorded {
    // An index and not a pointer, since frames_ may reallocate as levels are added.
    size_t frame;
    const OptionSpec* option;  // nullptr for a positional
    std::string value;
  };

  const std::vector<std::string>& args_;
  size_t index_ = 0;
  Matches root_;
  std::vector<Frame> frames_;
  std::vector<Recorded> recorded_;

  // The reference is good only until descend pushes the next frame.
  Frame& frame() { return frames_.back(); }

  // The error is rendered for `level`, which need not be the current frame: the checks pass
  // earlier levels and the help walk passes its target.
  [[noreturn]] void fail(UsageError error, const Level& level) {
    throw Stop{Exit{kUsageErrorStatus, false, detail::render_error(error, level)}};
  }

  [[noreturn]] void fail_here(UsageError error) { fail(std::move(error), frame().level); }

  [[noreturn]] void print_help(const Level& level, bool long_form) {
    throw Stop{Exit{0, true, detail::render_help(level, long_form)}};
  }

  // The order of the tests matters: "--" must be caught before the prefix test for long options,
  // and the help words before the options. No single-dash word but -h is accepted as an option.
  void step(const std::string& word) {
    Frame& f = frame();
    ++f.own_words;
    // After "--" each word goes straight to the positionals, so a subcommand name is no longer
    // recognized at this level.
    if (f.options_ended) return take_positional(word);
    if (word == "--") {
      f.options_ended = true;
      return;
    }
    if (is_help_word(word)) print_help(f.level, word == "--help");
    if (word.starts_with("--")) return take_long_option(word);
    if (is_option_like(word)) unexpected_argument(word);
    take_word(word);
  }

  // A word that is no option: a subcommand name where the level has them, else a positional.
  void take_word(const std::string& word) {
    const Command& command = *frame().level.command;
    // A real subcommand wins over the built-in help command, and both win over a positional. A
    // word that matches neither is an error only when no positional can take it.
    if (!command.subcommands().empty()) {
      if (const Command* sub = command.find_subcommand(word)) return descend(*sub);
      if (word == detail::help_command().name()) walk_help_command();
      if (!positional_slot_free()) unrecognized_subcommand(word, frame().level);
    }
    take_positional(word);
  }

  bool positional_slot_free() {
    return frame().next_positional < frame().level.command->positionals().size();
  }

  // A `multiple` positional never advances the slot and so takes the rest. With slots A and B, B
  // multiple, the words x y z give A = x and B = y, z.
  void take_positional(const std::string& word) {
    Frame& f = frame();
    const auto& positionals = f.level.command->positionals();
    if (f.next_positional >= positionals.size()) {
      fail_here({"unexpected argument " + quote(word) + " found", "", true});
    }
    const PositionalSpec& entry = positionals[f.next_positional];
    f.matches->entry(entry.id).values.push_back(word);
    recorded_.push_back({frames_.size() - 1, nullptr, word});
    if (!entry.multiple) ++f.next_positional;
  }

  // The level's own option hides an inherited one of the same name; among the inherited ones the
  // outermost comes first.
  const OptionSpec* find_option(std::string_view name) {
    const Level& level = frame().level;
    if (const OptionSpec* own = level.command->find_option(name)) return own;
    for (const OptionSpec* global : level.inherited_globals) {
      if (global->long_name == name) return global;
    }
    return nullptr;
  }

  std::vector<std::string> option_names() {
    std::vector<std::string> names;
    for (const OptionSpec* global : frame().level.inherited_globals) names.push_back(global->long_name);
    for (const auto& option : frame().level.command->options()) names.push_back(option.long_name);
    names.push_back("help");
    return names;
  }

  // `value_expected`: the word stands where an option's value was due.
  [[noreturn]] void unexpected_argument(const std::string& word, bool value_expected = false) {
    std::string tip;
    if (word.starts_with("--")) {
      std::string name = word.substr(2, word.find('=') - 2);  // npos - 2 still means "to the end"
      if (auto similar = detail::most_similar(name, option_names())) {
        tip = "a similar argument exists: '--" + *similar + "'";
      }
    }
    // A similar name is the better hint; the "--" hint is offered only where the word could really
    // be a value.
    if (tip.empty() && (value_expected || positional_slot_free())) {
      tip = "to pass " + quote(word) + " as a value, use '-- " + shown(word) + "'";
    }
    fail_here({"unexpected argument " + quote(word) + " found", tip, true});
  }

  [[noreturn]] void unrecognized_subcommand(const std::string& word, const Level& level) {
    std::vector<std::string> names;
    for (const auto& sub : level.command->subcommands()) names.push_back(sub->name());
    std::string tip;
    if (auto similar = detail::most_similar(word, names)) {
      tip = "a similar subcommand exists: '" + *similar + "'";
    }
    fail({"unrecognized subcommand " + quote(word), tip, true}, level);
  }

  void take_long_option(const std::string& word) {
    // The first '=' splits the word: "--name=a=b" gives the name "name" and the value "a=b".
    // "--name=" attaches an empty value, which still counts as given.
    size_t eq = word.find('=');
    std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> attached;
    if (eq != std::string::npos) attached = word.substr(eq + 1);
    // step has already answered a plain "--help", so only the form with a value needs a test here.
    if (name == "help" && attached) {
      fail_here({"unexpected value " + quote(*attached) + " for '--help' found; no more were expected", "",
                 true});
    }
    const OptionSpec* entry = find_option(name);
    if (entry == nullptr) unexpected_argument(word);
    Frame& f = frame();
    // Only this level's matches are asked, so a global option may be given once at each level;
    // resolve_globals then picks the deepest.
    if (entry->kind != OptionKind::Repeated && f.matches->find(entry->long_name) != nullptr) {
      fail_here({"the argument '" + entry->display() + "' cannot be used multiple times", "", true});
    }
    if (!entry->takes_value()) {
      if (attached) {
        fail_here({"unexpected value " + quote(*attached) + " for '" + entry->display() +
                       "' found; no more were expected",
                   "", true});
      }
      // A flag stores one empty value per occurrence, which makes find succeed and lets a repeated
      // flag be counted.
      f.matches->entry(entry->long_name).values.emplace_back();
      return;
    }
    // An attached value is not tested for a leading dash: "--n=-1" passes here, while "--n -1" is
    // refused by next_value.
    std::string value = attached ? *attached : next_value(*entry);
    f.matches->entry(entry->long_name).values.push_back(value);
    recorded_.push_back({frames_.size() - 1, entry, value});
  }

  // The value of an option written as the next word; a word that is itself an option is not one.
  std::string next_value(const OptionSpec& entry) {
    UsageError missing{"a value is required for '" + entry.display() + "' but none was supplied", "", false};
    if (index_ + 1 >= args_.size()) fail_here(missing);
    const std::string& next = args_[index_ + 1];
    if (is_option_like(next)) {
      // A known option after this one means that the value was forgotten. An unknown one is
      // reported itself, with the hint on passing it as a value.
      bool known = next == "--" || is_help_word(next) ||
                   (next.starts_with("--") && find_option(next.substr(2, next.find('=') - 2)) != nullptr);
      if (!known) unexpected_argument(next, true);
      fail_here(missing);
    }
    ++index_;
    ++frame().own_words;
    return next;
  }

  void descend(const Command& sub) {
    Frame& parent = frame();
    // The child sees what the parent inherited plus the parent's own globals, so the list grows
    // from the outermost level inwards.
    Level level{&sub, parent.level.path + " " + sub.name(), parent.level.inherited_globals, false};
    for (const auto& option : parent.level.command->options()) {
      if (option.global) level.inherited_globals.push_back(&option);
    }
    // The child lives on the heap, so the pointer in its frame stays good while frames_ grows.
    parent.matches->sub_ = std::make_unique<Matches>();
    Matches* child = parent.matches->sub_.get();
    child->command_ = &sub;
    child->globals_ = level.inherited_globals;
    // This may reallocate frames_ and leave `parent` dangling, so it comes last.
    frames_.push_back(Frame{std::move(level), child});
  }

  // `help` followed by command words: the help of the command they name, from this level.
  [[noreturn]] void walk_help_command() {
    // Works on a copy of the level: the commands named are looked up but not entered, so nothing
    // is recorded and no required argument is checked.
    Level target = frame().level;
    Level help_level{&detail::help_command(), target.path + " help", {}, true};
    for (++index_; index_ < args_.size(); ++index_) {
      const std::string& word = args_[index_];
      if (is_help_word(word)) print_help(help_level, word == "--help");
      if (is_option_like(word)) fail({"unexpected argument " + quote(word) + " found", "", true}, help_level);
      // The help command has no subcommands of its own, so a word after "help help" is an error.
      if (target.is_help_command) unrecognized_subcommand(word, target);
      if (word == detail::help_command().name() && !target.command->subcommands().empty()) {
        target = Level{&detail::help_command(), target.path + " help", {}, true};
        continue;
      }
      const Command* sub = target.command->find_subcommand(word);
      if (sub == nullptr) unrecognized_subcommand(word, target);
      // Gathers the globals before moving on, as descend does, so that the target's level is the
      // one a real walk would have built.
      for (const auto& option : target.command->options()) {
        if (option.global) target.inherited_globals.push_back(&option);
      }
      target.command = sub;
      target.path += " " + sub->name();
    }
    print_help(target, true);
  }

  void check_level(const Frame& f) {
    const Command& command = *f.level.command;
    // All that is missing at this level goes into one message, options before positionals.
    std::vector<std::string> missing;
    for (const auto& option : command.options()) {
      if (option.required && f.matches->find(option.long_name) == nullptr) missing.push_back(option.display());
    }
    for (const auto& positional : command.positionals()) {
      if (positional.required && f.matches->find(positional.id) == nullptr) {
        missing.push_back(positional.display());
      }
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const auto& item : missing) message += "\n  " + item;
      fail({message, "", true}, f.level);
    }
    if (command.subcommand_rule() != SubcommandRule::Required || f.matches->sub_) return;
    // A bare command gets its short help with the usage error status; one that was given some
    // words, such as an option, gets an error listing the subcommands.
    if (f.own_words == 0) {
      throw Stop{Exit{kUsageErrorStatus, false, detail::render_help(f.level, false)}};
    }
    std::string names;
    for (const auto& sub : command.subcommands()) names += sub->name() + ", ";
    names += detail::help_command().name();
    fail({"'" + f.level.path + "' requires a subcommand but one was not provided\n  [subcommands: " + names + "]",
          "", true},
         f.level);
  }

  void convert_values() {
    // Encoding is checked in a pass of its own, so invalid UTF-8 in a later word is reported
    // before a bad value in an earlier one. Positionals get this check and no other.
    for (const Recorded& r : recorded_) {
      if (!text::is_valid_utf8(r.value)) {
        fail({"invalid UTF-8 was detected in one or more arguments", "", true}, frames_[r.frame].level);
      }
    }
    for (const Recorded& r : recorded_) {
      if (r.option != nullptr) check_option_value(*r.option, r.value, frames_[r.frame].level);
    }
  }

  void check_option_value(const OptionSpec& entry, const std::string& value, const Level& level) {
    std::string prefix = "invalid value " + quote(value) + " for '" + entry.display() + "'";
    if (entry.type == ValueType::Count) {
      // The parsed number is dropped; only the failure matters here, as the matches keep the text.
      auto parsed = detail::parse_count(value);
      if (auto* reason = std::get_if<std::string>(&parsed)) fail({prefix + ": " + *reason, "", false}, level);
    }
    if (entry.allowed.empty()) return;
    for (const auto& allowed : entry.allowed) {
      if (allowed == value) return;
    }
    std::string list;
    for (const auto& allowed : entry.allowed) list += (list.empty() ? "" : ", ") + allowed;
    std::string tip;
    if (auto similar = detail::most_similar(value, entry.allowed)) tip = "a similar value exists: '" + *similar + "'";
    fail({prefix + "\n  [possible values: " + list + "]", tip, false}, level);
  }

  // A global option reads the same at every level: the value of its deepest occurrence.
  void resolve_globals() {
    // The deepest level's list and its own globals together cover the globals of the whole path.
    std::vector<const OptionSpec*> globals = frames_.back().level.inherited_globals;
    for (const auto& option : frames_.back().level.command->options()) {
      if (option.global) globals.push_back(&option);
    }
    for (const OptionSpec* global : globals) {
      const Matches::Entry* deepest = nullptr;
      for (const Frame& f : frames_) {
        // Frames run from the outermost inwards, so the last hit is the deepest: "--level 1 sub
        // --level 2" reads 2 at both levels.
        if (const Matches::Entry* e = f.matches->find(global->long_name)) deepest = e;
      }
      if (deepest == nullptr) continue;
      // Copied first, since the loop below writes into the same tree that `deepest` points into.
      Matches::Entry copy = *deepest;
      for (Frame& f : frames_) {
        // Compares the option itself and not just its name, so a level where the name stands for
        // another option keeps its own entry.
        if (f.matches->option_spec(global->long_name) == global) f.matches->entry(global->long_name) = copy;
      }
    }
  }
};

Outcome parse(const Command& root, const std::vector<std::string>& args) {
  return Walker(root, args).run();
}

Outcome parse(const Command& root, int argc, const char* const* argv) {
  std::vector<std::string> args;
  // A null element becomes an empty word, since a std::string cannot be built from a null pointer.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] == nullptr ? "" : argv[i]);
  return parse(root, args);
}

}  // namespace vimo::cli
