// The command-line parser, driven by the grammars of real programs built here: `vimo`,
// `vimo-dispatch`, `vimo-deploy` and `vimo-events`. Then the built `vimod` is run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <sstream>

#include "vimo/cli.hpp"
#include "vimo/testing/process.hpp"

extern char** environ;

namespace {

using vimo::cli::Command;
using vimo::cli::Exit;
using vimo::cli::Matches;
using vimo::cli::OptionKind;
using vimo::cli::ValueType;

// Builds the `vimo` command tree. Several tests below compare whole help and error texts, so a
// change to a name, an order or a description here can call for a change in those strings too.
Command vimo_grammar() {
  Command vimo("vimo");
  vimo.about("CLI-first Vimo runtime and Frelo.");
  // A global option is accepted before or after the subcommand, and describe() finds it under the
  // plain key `profile` either way. In `--profile a list --profile b` the inner value wins.
  vimo.option("profile", "PROFILE").make_global();

  // With subcommand_required, a bare `vimo profile` prints its help on stderr with status 2. Once
  // an option such as `--profile x` follows it, the result is an error about the missing
  // subcommand.
  Command& profile = vimo.subcommand("profile").about("Manage runtime profiles").subcommand_required();
  profile.subcommand("list");
  // These three get no description, so the help of `profile` lists them as bare words.
  for (const char* action : {"create", "delete", "use"}) {
    profile.subcommand(action).positional("name", "NAME").make_required();
  }

  Command& daemon = vimo.subcommand("daemon").about("Inspect or control the profile daemon").subcommand_required();
  for (const char* action : {"status", "start", "stop"}) daemon.subcommand(action);

  // The order of the subcommand calls is the order in the error for a missing subcommand: status,
  // list, add, use, then the built-in help.
  Command& project =
      vimo.subcommand("project").about("Register and select projects for the active profile").subcommand_required();
  project.subcommand("status");
  project.subcommand("list");
  Command& add = project.subcommand("add");
  add.positional("root", "ROOT").make_required();
  add.option("name", "NAME");
  add.flag("create");
  // The default makes the flag read true when it is absent, as in `vimo project add /work/app`.
  add.flag("activate").default_value("true");
  project.subcommand("use").positional("target", "TARGET").make_required();

  Command& spawn = vimo.subcommand("spawn").about("Spawn a runtime session");
  // There is no possible_values here: the help names three kinds, but the parser takes other text
  // as well, as the `--engine claude` row shows.
  spawn.option("engine", "ENGINE")
      .default_value("codex")
      .help_text("Session kind: codex, shell, or raw. Shell/raw are terminal utilities, not AI providers");
  spawn.option("cwd", "CWD").help_text("Working directory. Defaults to current directory");
  for (const char* name : {"title", "project-id", "project-root", "agent", "team"}) {
    std::string value_name = name;
    // A hyphen becomes an underscore and the rest goes to upper case, so `project-id` is shown as
    // PROJECT_ID.
    for (char& c : value_name) c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
    spawn.option(name, value_name);
  }
  // Each use adds one value, kept in order: `--flag=--model --flag opus` gives --model, then opus.
  // The `=` matters there, because a separate word that looks like an option is not taken as the
  // value.
  spawn.option("flag", "FLAGS")
      .repeated()
      .help_text("Extra engine flags. Repeat once per token, e.g. --flag --model --flag opus");
  // Collects the free words even when options stand between them: `spawn a --title t b` gives a
  // and b. No words at all is not an error.
  spawn.positional("text", "TEXT").make_multiple().help_text("Prompt or shell command");

  vimo.subcommand("list").about("List runtime sessions");
  Command& read = vimo.subcommand("read").about("Read a session screen/transcript");
  read.positional("target", "TARGET").make_required();
  // count makes the value an unsigned number. The default is written as text here and comes back
  // as the number 20 from Matches::count.
  read.option("limit", "LIMIT").count().default_value("20");

  Command& send = vimo.subcommand("send").about("Send text to a live PTY session");
  send.positional("target", "TARGET").make_required();
  // Positionals are filled in the order declared, so the one that takes many comes last: in `send
  // s1 good morning` the target is s1 and the message gets the other two words.
  send.positional("message", "MESSAGE").make_multiple();
  send.flag("no-enter");

  // The two commands share one shape and differ in name and description.
  for (auto [name, about] : {std::pair{"kill", "Stop or hard-kill a session"},
                             std::pair{"delete", "Kill and remove a session from the runtime list"}}) {
    Command& kill = vimo.subcommand(name).about(about);
    kill.positional("target", "TARGET").make_required();
    kill.flag("hard");
  }

  Command& search = vimo.subcommand("search").about("Search persisted transcript chunks");
  search.positional("query", "QUERY").make_required();
  search.option("limit", "LIMIT").count().default_value("20");

  // Without subcommand_required a bare `vimo board` parses and reports `board` as the command.
  Command& board = vimo.subcommand("board").about("Print Frelo Kanban snapshot");
  board.subcommand("snapshot");
  Command& move = board.subcommand("move");
  // This order is also the order in which missing arguments are listed: TARGET, then LANE.
  move.positional("target", "TARGET").make_required();
  move.positional("lane", "LANE").make_required();
  Command& add_column = board.subcommand("add-column");
  add_column.positional("key", "KEY").make_required();
  add_column.positional("title", "TITLE").make_required();

  Command& bootstrap = vimo.subcommand("bootstrap").about("Request bootstrap actions for the active runtime profile");
  bootstrap.positional("action", "ACTION")
      .make_required()
      .help_text("Action: a2a, team, auto-mode, knowledge, or index");
  bootstrap.option("project-root", "PROJECT_ROOT");
  bootstrap.option("engine", "ENGINE").default_value("codex");

  // about hands back the command and option the new option, so the end of the chain sets the limit
  // and not the command.
  vimo.subcommand("events").about("Print recent runtime events").option("limit", "LIMIT").count().default_value("80");
  return vimo;
}

// Adds what the `vimo` grammar does not use: a subcommand required at the top level, required
// options, and options restricted to fixed values.
Command dispatch_grammar() {
  Command dispatch("vimo-dispatch");
  dispatch.about("Coordinator-driven Dispatch lifecycle CLI.").subcommand_required();
  // Being global, the flags may stand at different levels: `--human list --toon` sets both, and
  // describe() reports both at the root.
  dispatch.flag("human").make_global();
  dispatch.flag("toon").make_global();
  Command& propose = dispatch.subcommand("propose");
  // This order fixes the order of the missing options in the error text, and in the usage line,
  // where required options are spelled out after [OPTIONS].
  for (auto [name, value_name] : {std::pair{"project", "PROJECT"}, std::pair{"feature", "FEATURE"},
                                  std::pair{"task", "TASK"}, std::pair{"coordinator-todo-id", "COORDINATOR_TODO_ID"}}) {
    propose.option(name, value_name).make_required();
  }
  propose.option("label", "LABEL");
  propose.option("engine", "ENGINE").default_value("codex");
  // Values outside the list are refused: `--type fast` is an error, and a near miss such as
  // `--layout kanbn` also gets a tip.
  propose.option("type", "EXECUTION_TYPE").default_value("sequential").possible_values({"sequential", "wave"});
  propose.option("layout", "DISPATCH_MODE").default_value("grid").possible_values({"grid", "kanban"});
  for (const char* name : {"status", "crafted"}) {
    dispatch.subcommand(name).positional("run_id", "RUN_ID").make_required();
  }
  Command& accept = dispatch.subcommand("accept");
  accept.positional("run_id", "RUN_ID").make_required();
  accept.option("note", "NOTE");
  Command& reject = dispatch.subcommand("reject");
  // The id has an underscore and describe() uses it unchanged, so its key in the table is
  // `reject.run_id`.
  reject.positional("run_id", "RUN_ID").make_required();
  reject.option("reason", "REASON").make_required();
  reject.option("rebrief", "REBRIEF");
  Command& list = dispatch.subcommand("list");
  list.option("project", "PROJECT");
  list.option("state", "STATE");
  return dispatch;
}

// One required positional and no subcommands, so `vimo-deploy help` parses with `help` as the
// prompt and does not ask for help.
Command deploy_grammar() {
  Command deploy("vimo-deploy");
  deploy.about("Deploy a new agent session on the Vimo canvas.");
  // Printed for `--help`, while `-h` prints the about text; ShortAndLongDescriptions checks the
  // two.
  deploy.long_about(
      "Deploys a new agent session on the Vimo canvas.\n"
      "Run from any terminal; defaults are inherited from\n"
      "VIMO_PROJECT_NAME / VIMO_PROJECT_ROOT / VIMO_TEAM_NAME /\n"
      "VIMO_ENGINE / VIMO_SESSION_ID when set.");
  deploy.positional("prompt", "PROMPT")
      .make_required()
      .help_text(
          "The prompt the agent will be spawned with. The first positional argument; quote it so the shell "
          "doesn't split it");
  deploy.option("agent", "AGENT").help_text("Agent definition name from `.codex/agents/<name>.md`");
  deploy.option("team", "TEAM").help_text("Team name. Defaults to `$VIMO_TEAM_NAME` when unset");
  deploy.option("project", "PROJECT").help_text("Project name. Defaults to `$VIMO_PROJECT_NAME` when unset");
  deploy.option("engine", "ENGINE")
      .help_text("Session kind in CLI-runtime mode: `codex`, `shell`, or `raw`. Defaults to `$VIMO_ENGINE`, then `codex`");
  deploy.option("cwd", "CWD").help_text("Working directory for the spawned tile. Defaults to `$VIMO_PROJECT_ROOT`");
  return deploy;
}

// Has an optional positional and no subcommands: without a filter word the line still parses, and
// the filter is absent, not empty.
Command events_grammar() {
  Command events("vimo-events");
  events.about("Read or follow events from the active Vimo CLI runtime profile.");
  events.option("profile", "PROFILE");
  events.flag("human");
  events.flag("toon");
  events.flag("follow");
  // The help shows `[default: 80]` for this option even though it has no help text.
  events.option("tail", "TAIL").count().default_value("80");
  events.positional("filter", "FILTER");
  return events;
}

// Splits a command line at blanks; '' stands for an empty word and 'a b' for one word with a blank.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  // in_word is kept apart from whether current holds anything, so that '' still counts as a word:
  // the quotes set it while current stays empty.
  bool in_word = false, quoted = false;
  for (char c : line) {
    // Quotes are dropped and may open inside a word: --x='a b' becomes the single word --x=a b.
    // There is no escape, so a word cannot contain a quote itself.
    if (c == '\'') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      // A run of blanks adds no empty words, because in_word is already false after the first of
      // them.
      if (in_word) out.push_back(current);
      current.clear();
      in_word = false;
    } else {
      current += c;
      in_word = true;
    }
  }
  // The last word has no blank after it and is added here. An empty line gives no words.
  if (in_word) out.push_back(current);
  return out;
}

// Turns one option into text through the accessor that fits its kind. The order of the tests
// matters, because Matches throws std::logic_error for a query that does not fit, such as flag()
// on an option with a value.
std::string render_value(const Matches& m, const vimo::cli::OptionSpec& entry) {
  if (entry.kind == OptionKind::Flag) return m.flag(entry.long_name) ? "true" : "false";
  if (entry.kind == OptionKind::Repeated) {
    std::string out = "[";
    // out starts as a single bracket, so the size test puts a bar before the second and later
    // values: --model and opus give [--model|opus].
    for (const auto& v : m.values(entry.long_name)) out += (out.size() > 1 ? "|" : "") + v;
    return out + "]";
  }
  if (entry.type == ValueType::Count) {
    auto n = m.count(entry.long_name);
    return n ? std::to_string(*n) : "<none>";
  }
  return m.value(entry.long_name).value_or("<none>");
}

// Every argument of every level reached, as "level.name" -> value, plus "cmd" -> the command words.
std::map<std::string, std::string> describe(const Matches& root) {
  std::map<std::string, std::string> out;
  std::string cmd, prefix;
  // Walks from the root to the deepest subcommand reached, where subcommand() returns null.
  for (const Matches* m = &root; m != nullptr; m = m->subcommand()) {
    if (m != &root) {
      // For `project add` the second step gives the command `project add` and the prefix
      // `project.add.`. The root keeps an empty prefix, so the global `profile` has no dots in its
      // key.
      cmd += (cmd.empty() ? "" : " ") + m->command().name();
      prefix = cmd + ".";
      for (char& c : prefix) c = c == ' ' ? '.' : c;
    }
    for (const auto& entry : m->command().options()) out[prefix + entry.long_name] = render_value(*m, entry);
    for (const auto& entry : m->command().positionals()) {
      if (entry.multiple) {
        std::string list = "[";
        for (const auto& v : m->values(entry.id)) list += (list.size() > 1 ? "|" : "") + v;
        out[prefix + entry.id] = list + "]";
      } else {
        out[prefix + entry.id] = m->value(entry.id).value_or("<none>");
      }
    }
  }
  // Stored last and without a prefix, so it would replace a root argument named `cmd`. It is empty
  // when no subcommand was reached, as in `vimo --profile work`.
  out["cmd"] = cmd;
  return out;
}

// Help means status 0 on stdout. HelpOnStderr is help given with status 2 because a required
// subcommand is missing, and UsageError is an error message with status 2 on stderr.
enum class Expect { Parsed, Help, HelpOnStderr, UsageError };

// One command line, program name included, and the outcome it must have. words() splits the line,
// so its quoting rules apply here.
struct Case {
  const char* line;
  Expect expect;
  // Parsed: "key=value" pairs separated by "; " that the result must hold ("cmd" always checked).
  // Help: the "Usage: " line of the help. Errors: the first line of the error.
  const char* detail;
};

// Skips any description above the usage line, so that a table row can pin the usage without
// repeating the whole help.
std::string usage_line_of(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Usage: ")) return line;
  }
  return "<no usage line>";
}

// Without a newline find returns npos, and substr then keeps the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Parses one row and checks it according to its expected kind. A failing ASSERT returns from this
// function alone, so the loop in the calling test goes on to the next row.
void check_case(const Command& grammar, const Case& c) {
  // Puts the command line into failure messages, since the rows share the same assertion lines.
  SCOPED_TRACE(c.line);
  vimo::cli::Outcome outcome = vimo::cli::parse(grammar, words(c.line));
  if (c.expect == Expect::Parsed) {
    const Exit* exit = std::get_if<Exit>(&outcome);
    // The text after << is evaluated only when the assertion fails, and exit is not null then.
    ASSERT_EQ(exit, nullptr) << exit->text;
    auto got = describe(std::get<Matches>(outcome));
    // A row that names no command still asserts that none was reached. A `cmd` in the row replaces
    // this entry.
    std::map<std::string, std::string> want{{"cmd", ""}};
    std::string_view rest = c.detail;
    // Cuts off one pair each time round. Without another separator end is npos, substr takes all
    // that is left, and the loop stops.
    while (!rest.empty()) {
      size_t end = rest.find("; ");
      std::string_view pair = rest.substr(0, end);
      // The key ends at the first `=`, so `spawn.title=a=b` expects the value `a=b`. A value
      // cannot contain `; `, which would end the pair.
      size_t eq = pair.find('=');
      want[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
      rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    }
    for (const auto& [key, value] : want) {
      // Must come before got[key], which would insert an empty string for a misspelt key and let a
      // row that expects an empty value pass.
      ASSERT_TRUE(got.count(key)) << "no argument " << key;
      EXPECT_EQ(got[key], value) << key;
    }
    return;
  }
  const Exit* exit = std::get_if<Exit>(&outcome);
  // A row that parsed when it should have exited stops here, before exit is read.
  ASSERT_NE(exit, nullptr);
  switch (c.expect) {
    case Expect::Help:
      EXPECT_EQ(exit->status, 0);
      EXPECT_TRUE(exit->to_stdout);
      EXPECT_EQ(usage_line_of(exit->text), c.detail);
      break;
    case Expect::HelpOnStderr:
      EXPECT_EQ(exit->status, 2);
      EXPECT_FALSE(exit->to_stdout);
      EXPECT_EQ(usage_line_of(exit->text), c.detail);
      break;
    // Only UsageError gets here, since Parsed has returned above. The full text is printed when
    // the first line differs.
    default:
      EXPECT_EQ(exit->status, 2);
      EXPECT_FALSE(exit->to_stdout);
      EXPECT_EQ(first_line(exit->text), c.detail) << exit->text;
  }
}

using E = Expect;

// An option given twice at one level is an error, but a global one may be given again further
// down. After `--` words count as positionals, so `send -- -s1 --no-enter` leaves the flag false,
// and `vimo -- list` does not find the subcommand. A bad count does not stop a later `--help`:
// `events --limit abc --help` still prints help.
const Case kVimoCases[] = {
    // Commands, globals and defaults.
    {"vimo", E::Parsed, "cmd=; profile=<none>"},
    {"vimo --profile work", E::Parsed, "profile=work"},
    {"vimo --profile a list", E::Parsed, "cmd=list; profile=a"},
    {"vimo list --profile a", E::Parsed, "cmd=list; profile=a"},
    {"vimo --profile a list --profile b", E::Parsed, "cmd=list; profile=b"},
    {"vimo --profile=a project add r --profile=b", E::Parsed, "cmd=project add; profile=b"},
    {"vimo --profile= list", E::Parsed, "cmd=list; profile="},
    {"vimo --profile '' list", E::Parsed, "cmd=list; profile="},
    {"vimo --profile a --profile b list", E::UsageError, "error: the argument '--profile <PROFILE>' cannot be used multiple times"},
    {"vimo board", E::Parsed, "cmd=board"},
    {"vimo board move c1 doing", E::Parsed, "cmd=board move; board.move.target=c1; board.move.lane=doing"},
    {"vimo project add /work/app", E::Parsed,
     "cmd=project add; project.add.root=/work/app; project.add.name=<none>; project.add.create=false; project.add.activate=true"},
    {"vimo project add /w --activate --create --name=n", E::Parsed,
     "cmd=project add; project.add.activate=true; project.add.create=true; project.add.name=n"},
    {"vimo read s1", E::Parsed, "cmd=read; read.target=s1; read.limit=20"},
    {"vimo search word", E::Parsed, "cmd=search; search.query=word; search.limit=20"},
    {"vimo events", E::Parsed, "cmd=events; events.limit=80"},
    {"vimo bootstrap index", E::Parsed, "cmd=bootstrap; bootstrap.action=index; bootstrap.engine=codex; bootstrap.project-root=<none>"},
    // Counts: decimal only, an optional "+", the full unsigned 64-bit range.
    {"vimo events --limit=+5", E::Parsed, "cmd=events; events.limit=5"},
    {"vimo events --limit 5", E::Parsed, "cmd=events; events.limit=5"},
    {"vimo events --limit 010", E::Parsed, "cmd=events; events.limit=10"},
    {"vimo events --limit 18446744073709551615", E::Parsed, "cmd=events; events.limit=18446744073709551615"},
    {"vimo events --limit 18446744073709551616", E::UsageError,
     "error: invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type"},
    {"vimo events --limit=-1", E::UsageError, "error: invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
    {"vimo events --limit -1", E::UsageError, "error: unexpected argument '-1' found"},
    {"vimo events --limit=", E::UsageError, "error: invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string"},
    {"vimo events --limit=+", E::UsageError, "error: invalid value '+' for '--limit <LIMIT>': invalid digit found in string"},
    {"vimo events --limit 0x10", E::UsageError, "error: invalid value '0x10' for '--limit <LIMIT>': invalid digit found in string"},
    {"vimo events --limit ' 7'", E::UsageError, "error: invalid value ' 7' for '--limit <LIMIT>': invalid digit found in string"},
    {"vimo events --limit 5 --limit 6", E::UsageError, "error: the argument '--limit <LIMIT>' cannot be used multiple times"},
    {"vimo events --limit", E::UsageError, "error: a value is required for '--limit <LIMIT>' but none was supplied"},
    {"vimo read --limit --profile x s1", E::UsageError, "error: a value is required for '--limit <LIMIT>' but none was supplied"},
    // Values, hyphens and "--".
    {"vimo spawn --flag --model --flag opus", E::UsageError, "error: unexpected argument '--model' found"},
    {"vimo spawn --flag=--model --flag opus", E::Parsed, "cmd=spawn; spawn.flag=[--model|opus]"},
    {"vimo spawn -- ls -la", E::Parsed, "cmd=spawn; spawn.text=[ls|-la]"},
    {"vimo spawn write the tests", E::Parsed, "cmd=spawn; spawn.text=[write|the|tests]; spawn.engine=codex; spawn.flag=[]"},
    {"vimo spawn a --title t b", E::Parsed, "cmd=spawn; spawn.text=[a|b]; spawn.title=t"},
    {"vimo spawn --title - x", E::Parsed, "cmd=spawn; spawn.title=-; spawn.text=[x]"},
    {"vimo spawn --engine claude hi", E::Parsed, "cmd=spawn; spawn.engine=claude; spawn.text=[hi]"},
    {"vimo spawn --title=a=b", E::Parsed, "cmd=spawn; spawn.title=a=b; spawn.text=[]"},
    {"vimo send s1", E::Parsed, "cmd=send; send.target=s1; send.message=[]; send.no-enter=false"},
    {"vimo send s1 good morning --no-enter", E::Parsed, "cmd=send; send.message=[good|morning]; send.no-enter=true"},
    {"vimo send s1 -- -n text", E::Parsed, "cmd=send; send.message=[-n|text]"},
    {"vimo send -- -s1 --no-enter", E::Parsed, "cmd=send; send.target=-s1; send.message=[--no-enter]; send.no-enter=false"},
    {"vimo send s1 -n", E::UsageError, "error: unexpected argument '-n' found"},
    {"vimo send '' ''", E::Parsed, "cmd=send; send.target=; send.message=[]"},
    // Flags.
    {"vimo kill s1 --hard", E::Parsed, "cmd=kill; kill.hard=true"},
    {"vimo kill s1 --hard --hard", E::UsageError, "error: the argument '--hard' cannot be used multiple times"},
    {"vimo kill s1 --hard=true", E::UsageError, "error: unexpected value 'true' for '--hard' found; no more were expected"},
    {"vimo project add r --activate=false", E::UsageError,
     "error: unexpected value 'false' for '--activate' found; no more were expected"},
    // Unknown words.
    {"vimo lis", E::UsageError, "error: unrecognized subcommand 'lis'"},
    {"vimo --version", E::UsageError, "error: unexpected argument '--version' found"},
    {"vimo -V", E::UsageError, "error: unexpected argument '-V' found"},
    {"vimo list extra", E::UsageError, "error: unexpected argument 'extra' found"},
    {"vimo read s1 s2", E::UsageError, "error: unexpected argument 's2' found"},
    {"vimo -- list", E::UsageError, "error: unexpected argument 'list' found"},
    {"vimo read --target s1", E::UsageError, "error: unexpected argument '--target' found"},
    {"vimo bootstrap --project-root=x --limit 2 a", E::UsageError, "error: unexpected argument '--limit' found"},
    // Required arguments and subcommands.
    {"vimo read", E::UsageError, "error: the following required arguments were not provided:"},
    {"vimo board move c1", E::UsageError, "error: the following required arguments were not provided:"},
    {"vimo profile", E::HelpOnStderr, "Usage: vimo profile [OPTIONS] <COMMAND>"},
    {"vimo --profile x profile", E::HelpOnStderr, "Usage: vimo profile [OPTIONS] <COMMAND>"},
    {"vimo profile --profile x", E::UsageError, "error: 'vimo profile' requires a subcommand but one was not provided"},
    {"vimo daemon --", E::UsageError, "error: 'vimo daemon' requires a subcommand but one was not provided"},
    // Help ends the walk where it stands.
    {"vimo help", E::Help, "Usage: vimo [OPTIONS] [COMMAND]"},
    {"vimo -h", E::Help, "Usage: vimo [OPTIONS] [COMMAND]"},
    {"vimo -h list", E::Help, "Usage: vimo [OPTIONS] [COMMAND]"},
    {"vimo help spawn", E::Help, "Usage: vimo spawn [OPTIONS] [TEXT]..."},
    {"vimo spawn --help", E::Help, "Usage: vimo spawn [OPTIONS] [TEXT]..."},
    {"vimo spawn -h", E::Help, "Usage: vimo spawn [OPTIONS] [TEXT]..."},
    {"vimo read --help", E::Help, "Usage: vimo read [OPTIONS] <TARGET>"},
    {"vimo events --limit abc --help", E::Help, "Usage: vimo events [OPTIONS]"},
    {"vimo events --help --limit", E::Help, "Usage: vimo events [OPTIONS]"},
    {"vimo profile -h", E::Help, "Usage: vimo profile [OPTIONS] <COMMAND>"},
    {"vimo help project add", E::Help, "Usage: vimo project add [OPTIONS] <ROOT>"},
    {"vimo project help add", E::Help, "Usage: vimo project add [OPTIONS] <ROOT>"},
    {"vimo help profile create", E::Help, "Usage: vimo profile create [OPTIONS] <NAME>"},
    {"vimo help board add-column", E::Help, "Usage: vimo board add-column [OPTIONS] <KEY> <TITLE>"},
    {"vimo help send", E::Help, "Usage: vimo send [OPTIONS] <TARGET> [MESSAGE]..."},
    {"vimo help daemon stop", E::Help, "Usage: vimo daemon stop [OPTIONS]"},
    {"vimo help help", E::Help, "Usage: vimo help [COMMAND]..."},
    {"vimo help bogus", E::UsageError, "error: unrecognized subcommand 'bogus'"},
    {"vimo help list extra", E::UsageError, "error: unrecognized subcommand 'extra'"},
    {"vimo help --bogus", E::UsageError, "error: unexpected argument '--bogus' found"},
    {"vimo --help=x", E::UsageError, "error: unexpected value 'x' for '--help' found; no more were expected"},
    // Words that are not UTF-8.
    {"vimo read \xff", E::UsageError, "error: invalid UTF-8 was detected in one or more arguments"},
    {"vimo --profile=\xc3 list", E::UsageError, "error: invalid UTF-8 was detected in one or more arguments"},
};

TEST(CliParserTest, VimoCommandLines) {
  const Command grammar = vimo_grammar();
  for (const Case& c : kVimoCases) check_case(grammar, c);
}

// The first word of a row also selects the grammar in ToolCommandLines. Global flags such as
// `human` keep plain keys after a subcommand, while other arguments there need its prefix, as in
// `propose.type`.
const Case kToolCases[] = {
    // vimo-dispatch: required subcommand and options, allowed values, global flags.
    {"vimo-dispatch", E::HelpOnStderr, "Usage: vimo-dispatch [OPTIONS] <COMMAND>"},
    {"vimo-dispatch --human", E::UsageError, "error: 'vimo-dispatch' requires a subcommand but one was not provided"},
    {"vimo-dispatch propose --project p --feature f --task t --coordinator-todo-id c", E::Parsed,
     "cmd=propose; propose.engine=codex; propose.type=sequential; propose.layout=grid; propose.label=<none>; human=false"},
    {"vimo-dispatch propose --project p --feature f --task t --coordinator-todo-id c --label= --type wave --toon", E::Parsed,
     "cmd=propose; propose.label=; propose.type=wave; toon=true"},
    {"vimo-dispatch --human list --toon", E::Parsed, "cmd=list; human=true; toon=true; list.project=<none>"},
    {"vimo-dispatch propose --project p --feature f", E::UsageError, "error: the following required arguments were not provided:"},
    {"vimo-dispatch propose --project p --feature f --task t --coordinator-todo-id c --type fast", E::UsageError,
     "error: invalid value 'fast' for '--type <EXECUTION_TYPE>'"},
    {"vimo-dispatch --project p propose", E::UsageError, "error: unexpected argument '--project' found"},
    {"vimo-dispatch reject r1", E::UsageError, "error: the following required arguments were not provided:"},
    {"vimo-dispatch reject r1 --reason why", E::Parsed, "cmd=reject; reject.run_id=r1; reject.reason=why; reject.rebrief=<none>"},
    {"vimo-dispatch help reject", E::Help, "Usage: vimo-dispatch reject [OPTIONS] --reason <REASON> <RUN_ID>"},
    {"vimo-dispatch stats", E::UsageError, "error: unrecognized subcommand 'stats'"},
    // vimo-deploy: one required positional, no subcommands.
    {"vimo-deploy 'fix the tests' --agent ''", E::Parsed, "prompt=fix the tests; agent=; team=<none>"},
    {"vimo-deploy ''", E::Parsed, "prompt="},
    {"vimo-deploy", E::UsageError, "error: the following required arguments were not provided:"},
    {"vimo-deploy a b", E::UsageError, "error: unexpected argument 'b' found"},
    {"vimo-deploy --engine", E::UsageError, "error: a value is required for '--engine <ENGINE>' but none was supplied"},
    {"vimo-deploy help", E::Parsed, "prompt=help"},
    // vimo-events: an optional positional and a count with a default.
    {"vimo-events", E::Parsed, "tail=80; filter=<none>; follow=false"},
    {"vimo-events kind: --tail +0 --follow", E::Parsed, "tail=0; filter=kind:; follow=true"},
    {"vimo-events a b", E::UsageError, "error: unexpected argument 'b' found"},
    {"vimo-events --tail -5", E::UsageError, "error: unexpected argument '-5' found"},
    {"vimo-events --tail x", E::UsageError, "error: invalid value 'x' for '--tail <TAIL>': invalid digit found in string"},
};

TEST(CliParserTest, ToolCommandLines) {
  const Command dispatch = dispatch_grammar(), deploy = deploy_grammar(), events = events_grammar();
  for (const Case& c : kToolCases) {
    std::string_view line = c.line;
    // A line with neither prefix goes to the events grammar, so rows for another program would
    // need a branch of their own.
    const Command& grammar = line.starts_with("vimo-dispatch") ? dispatch
                             : line.starts_with("vimo-deploy") ? deploy
                                                               : events;
    check_case(grammar, c);
  }
}

// Parses arguments that must end in an exit. The words come as a list, not through words(), which
// lets a test pass a path or an empty program name as the first one. The Exit is returned by value
// because outcome ends with this function.
Exit exit_of(const Command& grammar, const std::vector<std::string>& args) {
  vimo::cli::Outcome outcome = vimo::cli::parse(grammar, args);
  if (auto* exit = std::get_if<Exit>(&outcome)) return *exit;
  // ADD_FAILURE records the failure and carries on; the ASSERT macros return without a value, so
  // they do not fit a function that returns one.
  ADD_FAILURE() << "parsed instead of exiting";
  return {};
}

// The usage line shows `vimo`, the file name from the path given. Descriptions start two blanks
// after the longest name: `bootstrap` has 9 letters, so 2 + 9 + 2 = 13 characters come before the
// text. Options without a short form are indented so that their long names line up with `--help`.
TEST(CliParserTest, TopLevelHelp) {
  EXPECT_EQ(exit_of(vimo_grammar(), {"/usr/bin/vimo", "--help"}).text,
            "CLI-first Vimo runtime and Frelo.\n"
            "\n"
            "Usage: vimo [OPTIONS] [COMMAND]\n"
            "\n"
            "Commands:\n"
            "  profile    Manage runtime profiles\n"
            "  daemon     Inspect or control the profile daemon\n"
            "  project    Register and select projects for the active profile\n"
            "  spawn      Spawn a runtime session\n"
            "  list       List runtime sessions\n"
            "  read       Read a session screen/transcript\n"
            "  send       Send text to a live PTY session\n"
            "  kill       Stop or hard-kill a session\n"
            "  delete     Kill and remove a session from the runtime list\n"
            "  search     Search persisted transcript chunks\n"
            "  board      Print Frelo Kanban snapshot\n"
            "  bootstrap  Request bootstrap actions for the active runtime profile\n"
            "  events     Print recent runtime events\n"
            "  help       Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --profile <PROFILE>\n"
            "  -h, --help               Print help\n");
}

// The order goes by an option's place within its own level, then by name. `profile` is the first
// option of `vimo` and `engine` the first of `spawn`, so they tie and `engine` wins by name;
// `cwd`, second in `spawn`, follows them.
TEST(CliParserTest, CommandHelpListsOptionsByPositionThenName) {
  EXPECT_EQ(exit_of(vimo_grammar(), {"vimo", "help", "spawn"}).text,
            "Spawn a runtime session\n"
            "\n"
            "Usage: vimo spawn [OPTIONS] [TEXT]...\n"
            "\n"
            "Arguments:\n"
            "  [TEXT]...  Prompt or shell command\n"
            "\n"
            "Options:\n"
            "      --engine <ENGINE>              Session kind: codex, shell, or raw. Shell/raw are terminal "
            "utilities, not AI providers [default: codex]\n"
            "      --profile <PROFILE>\n"
            "      --cwd <CWD>                    Working directory. Defaults to current directory\n"
            "      --title <TITLE>\n"
            "      --project-id <PROJECT_ID>\n"
            "      --project-root <PROJECT_ROOT>\n"
            "      --agent <AGENT>\n"
            "      --team <TEAM>\n"
            "      --flag <FLAGS>                 Extra engine flags. Repeat once per token, e.g. --flag --model "
            "--flag opus\n"
            "  -h, --help                         Print help\n");
  // Here `profile` ties with `project-root`, the first option of `bootstrap`, and comes before it
  // by name. `engine` is second in its level and so comes last before the help line.
  EXPECT_EQ(exit_of(vimo_grammar(), {"vimo", "bootstrap", "-h"}).text,
            "Request bootstrap actions for the active runtime profile\n"
            "\n"
            "Usage: vimo bootstrap [OPTIONS] <ACTION>\n"
            "\n"
            "Arguments:\n"
            "  <ACTION>  Action: a2a, team, auto-mode, knowledge, or index\n"
            "\n"
            "Options:\n"
            "      --profile <PROFILE>\n"
            "      --project-root <PROJECT_ROOT>\n"
            "      --engine <ENGINE>              [default: codex]\n"
            "  -h, --help                         Print help\n");
}

// The bare `profile` level prints its full help, although the exit has status 2. The `help` row is
// padded to the six letters of `create` and `delete`, and rows without a description end right
// after the name.
TEST(CliParserTest, LevelsWithoutDescriptionStartWithUsage) {
  EXPECT_EQ(exit_of(vimo_grammar(), {"vimo", "profile"}).text,
            "Manage runtime profiles\n"
            "\n"
            "Usage: vimo profile [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  list\n"
            "  create\n"
            "  delete\n"
            "  use\n"
            "  help    Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --profile <PROFILE>\n"
            "  -h, --help               Print help\n");
  // `name` ties with `profile` although the positional ROOT was declared before it, so positionals
  // do not count towards an option's place. The default of the flag `activate` is not shown.
  EXPECT_EQ(exit_of(vimo_grammar(), {"vimo", "project", "add", "--help"}).text,
            "Usage: vimo project add [OPTIONS] <ROOT>\n"
            "\n"
            "Arguments:\n"
            "  <ROOT>\n"
            "\n"
            "Options:\n"
            "      --name <NAME>\n"
            "      --profile <PROFILE>\n"
            "      --create\n"
            "      --activate\n"
            "  -h, --help               Print help\n");
  // The help of the built-in help command has no options section, not even a `-h` line.
  EXPECT_EQ(exit_of(vimo_grammar(), {"vimo", "help", "help"}).text,
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Usage: vimo help [COMMAND]...\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)\n");
}

// Fixes the whole text of each kind of error, where the tables compare the first line alone. The
// parts come in a set order: the error, its details, a tip if there is one, the usage if there is
// one, and the closing hint.
TEST(CliParserTest, UsageErrorLayouts) {
  const Command vimo = vimo_grammar();
  EXPECT_EQ(exit_of(vimo, {"vimo", "lis"}).text,
            "error: unrecognized subcommand 'lis'\n"
            "\n"
            "  tip: a similar subcommand exists: 'list'\n"
            "\n"
            "Usage: vimo [OPTIONS] [COMMAND]\n"
            "\n"
            "For more information, try '--help'.\n");
  // The tip is drawn from options here, not from subcommands, and the usage line belongs to
  // `events`, the level at which the walk stopped.
  EXPECT_EQ(exit_of(vimo, {"vimo", "events", "--limt", "3"}).text,
            "error: unexpected argument '--limt' found\n"
            "\n"
            "  tip: a similar argument exists: '--limit'\n"
            "\n"
            "Usage: vimo events [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");
  // `-x` is not like a known option, so the tip explains how to pass it as plain text after `--`.
  EXPECT_EQ(exit_of(vimo, {"vimo", "send", "s1", "-x"}).text,
            "error: unexpected argument '-x' found\n"
            "\n"
            "  tip: to pass '-x' as a value, use '-- -x'\n"
            "\n"
            "Usage: vimo send [OPTIONS] <TARGET> [MESSAGE]...\n"
            "\n"
            "For more information, try '--help'.\n");
  // A separate word that starts with a hyphen is judged as an argument of its own, so the message
  // names `-1` and not `--limit`. The joined form `--limit=-1` gets as far as the number check.
  EXPECT_EQ(exit_of(vimo, {"vimo", "events", "--limit", "-1"}).text,
            "error: unexpected argument '-1' found\n"
            "\n"
            "  tip: to pass '-1' as a value, use '-- -1'\n"
            "\n"
            "Usage: vimo events [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");
  // Each missing argument has a line of its own, in the order in which the grammar declares them.
  EXPECT_EQ(exit_of(vimo, {"vimo", "board", "move"}).text,
            "error: the following required arguments were not provided:\n"
            "  <TARGET>\n"
            "  <LANE>\n"
            "\n"
            "Usage: vimo board move [OPTIONS] <TARGET> <LANE>\n"
            "\n"
            "For more information, try '--help'.\n");
  // The option after `project` leads to this error in place of help on stderr. The list of
  // subcommands ends with the built-in help.
  EXPECT_EQ(exit_of(vimo, {"vimo", "project", "--profile", "x"}).text,
            "error: 'vimo project' requires a subcommand but one was not provided\n"
            "  [subcommands: status, list, add, use, help]\n"
            "\n"
            "Usage: vimo project [OPTIONS] <COMMAND>\n"
            "\n"
            "For more information, try '--help'.\n");
  // The two value errors carry no usage line.
  EXPECT_EQ(exit_of(vimo, {"vimo", "read", "s1", "--limit"}).text,
            "error: a value is required for '--limit <LIMIT>' but none was supplied\n"
            "\n"
            "For more information, try '--help'.\n");
  // A count takes decimal digits with an optional plus sign before them, so the `e` in `1e3` is
  // refused.
  EXPECT_EQ(exit_of(vimo, {"vimo", "read", "s1", "--limit=1e3"}).text,
            "error: invalid value '1e3' for '--limit <LIMIT>': invalid digit found in string\n"
            "\n"
            "For more information, try '--help'.\n");
  // Missing required options are reported ahead of the bad value `kanbn`. The next check supplies
  // them, and the value error then comes through.
  EXPECT_EQ(exit_of(dispatch_grammar(), {"vimo-dispatch", "propose", "--layout", "kanbn"}).text,
            "error: the following required arguments were not provided:\n"
            "  --project <PROJECT>\n"
            "  --feature <FEATURE>\n"
            "  --task <TASK>\n"
            "  --coordinator-todo-id <COORDINATOR_TODO_ID>\n"
            "\n"
            "Usage: vimo-dispatch propose [OPTIONS] --project <PROJECT> --feature <FEATURE> --task <TASK> "
            "--coordinator-todo-id <COORDINATOR_TODO_ID>\n"
            "\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(exit_of(dispatch_grammar(), {"vimo-dispatch", "propose", "--project=p", "--feature=f", "--task=t",
                                         "--coordinator-todo-id=c", "--layout", "kanbn"})
                .text,
            "error: invalid value 'kanbn' for '--layout <DISPATCH_MODE>'\n"
            "  [possible values: grid, kanban]\n"
            "\n"
            "  tip: a similar value exists: 'kanban'\n"
            "\n"
            "For more information, try '--help'.\n");
}

// The prefix checks run as far as the usage line and leave the option lists open, apart from the
// one row searched for at the end.
TEST(CliParserTest, ShortAndLongDescriptions) {
  const Command deploy = deploy_grammar();
  std::string short_help = exit_of(deploy, {"vimo-deploy", "-h"}).text;
  std::string long_help = exit_of(deploy, {"vimo-deploy", "--help"}).text;
  EXPECT_TRUE(short_help.starts_with("Deploy a new agent session on the Vimo canvas.\n\nUsage: vimo-deploy [OPTIONS] <PROMPT>\n"));
  EXPECT_TRUE(long_help.starts_with(
      "Deploys a new agent session on the Vimo canvas.\n"
      "Run from any terminal; defaults are inherited from\n"
      "VIMO_PROJECT_NAME / VIMO_PROJECT_ROOT / VIMO_TEAM_NAME /\n"
      "VIMO_ENGINE / VIMO_SESSION_ID when set.\n\nUsage: "));
  // `--project <PROJECT>` is the longest entry, 4 characters longer than `--agent <AGENT>`, so 4 +
  // 2 = 6 blanks stand before this description.
  EXPECT_NE(long_help.find("      --agent <AGENT>      Agent definition name from `.codex/agents/<name>.md`\n"),
            std::string::npos)
      << long_help;
}

// The usage line takes its name from the first argument, so a renamed binary shows its new name.
// An empty first argument falls back to the name in the grammar.
TEST(CliParserTest, ProgramNameIsTheFileNameRunUnder) {
  Exit exit = exit_of(events_grammar(), {"./build/bin/events-renamed", "--bogus"});
  EXPECT_EQ(usage_line_of(exit.text), "Usage: events-renamed [OPTIONS] [FILTER]");
  EXPECT_EQ(usage_line_of(exit_of(events_grammar(), {"", "-h"}).text), "Usage: vimo-events [OPTIONS] [FILTER]");
  // `--profile <PROFILE>` sets the column, and the default stands in it alone because the option
  // has no help text.
  EXPECT_NE(exit_of(events_grammar(), {"vimo-events", "-h"}).text.find("      --tail <TAIL>        [default: 80]\n"),
            std::string::npos);
}

// root refers into outcome, which has to outlive it. std::get would throw if the line had not
// parsed.
TEST(CliParserTest, QueriesCheckTheirNames) {
  const Command vimo = vimo_grammar();
  vimo::cli::Outcome outcome = vimo::cli::parse(vimo, {"vimo", "read", "s1"});
  const Matches& root = std::get<Matches>(outcome);
  ASSERT_NE(root.subcommand(), nullptr);
  EXPECT_EQ(root.subcommand_name(), "read");
  const Matches& read = *root.subcommand();
  // given() tells a typed value from a default: limit reads as 20 here without having been given.
  EXPECT_FALSE(read.given("limit"));
  EXPECT_EQ(read.count("limit"), 20u);
  EXPECT_TRUE(read.given("target"));
  // A misspelt name or a query of the wrong kind is a mistake in the calling code, so it throws
  // and is not mistaken for an absent value.
  EXPECT_THROW(read.value("limt"), std::logic_error);
  EXPECT_THROW(read.flag("limit"), std::logic_error);
  EXPECT_THROW(read.count("target"), std::logic_error);
}

using vimo::testing::ProgramRun;

// Runs a built program with this process's environment and its output captured.
ProgramRun run_program(const std::string& path, const std::vector<std::string>& args) {
  // The path goes first, as argv[0], and the arguments follow it.
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  return vimo::testing::run_program(argv, vimo::testing::current_env());
}

// Without VIMO_BIN_DIR the path is relative, so the tests must then run from the directory that
// contains `build`.
std::string vimod_path() {
  const char* dir = std::getenv("VIMO_BIN_DIR");
  return std::string(dir ? dir : "build/bin") + "/vimod";
}

// The tests from here on start the built program, which shows that the text reaches the right
// stream and the status reaches the caller; the parser tests above see only the Exit value.
TEST(VimodCommandLineTest, HelpGoesToStdoutWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    ProgramRun run = run_program(vimod_path(), {flag});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "Run the profile-isolated Vimo CLI runtime daemon.\n"
              "\n"
              "Usage: vimod [OPTIONS]\n"
              "\n"
              "Options:\n"
              "      --profile <PROFILE>\n"
              "  -h, --help               Print help\n");
  }
}

// `--bogus` is not close to an option of vimod, so no tip stands between the error and the usage
// line.
TEST(VimodCommandLineTest, UsageErrorsGoToStderrWithStatusTwo) {
  ProgramRun run = run_program(vimod_path(), {"--bogus"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "error: unexpected argument '--bogus' found\n"
            "\n"
            "Usage: vimod [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");
  // `--profile` is the last word, so nothing is left to serve as its value.
  run = run_program(vimod_path(), {"--profile"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(first_line(run.err), "error: a value is required for '--profile <PROFILE>' but none was supplied");
  // vimod takes no positionals and has no subcommands, so a stray word is an unexpected argument;
  // for `vimo lis` the parser speaks of an unrecognized subcommand instead.
  run = run_program(vimod_path(), {"work"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(first_line(run.err), "error: unexpected argument 'work' found");
}

}  // namespace
