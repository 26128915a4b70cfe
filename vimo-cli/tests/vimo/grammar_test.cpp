// The command line of `vimo`: each command line with the parsed record it gives, or the help
// or usage error it ends with.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "vimo/grammar.hpp"

namespace {

using vimo::cli::vimo::Cli;
using vimo::cli::vimo::CommandKind;
using vimo::cli::Exit;

// Splits at blanks; '' stands for an empty word and 'a b' for one word holding a blank.
std::vector<std::string> words(std::string_view line) {
  // Goes through the line once, collecting characters in `current` and moving it to `out` at each
  // blank outside quotes. For example, `vimo --profile '  ' list` gives four words, the third
  // being two blanks.
  std::vector<std::string> out;
  std::string current;
  // `in_word` is kept apart from `current` because an empty word has no characters to show that it
  // began; without it, '' would vanish.
  bool in_word = false, quoted = false;
  // Works byte by byte and checks no encoding, so the table's bytes that are not UTF-8 reach the
  // parser unchanged.
  for (char c : line) {
    if (c == '\'') {
      quoted = !quoted;
      // A quote begins a word even when nothing follows inside it. The quote itself is not copied,
      // and quotes may also open in the middle of a word.
      in_word = true;
    } else if (c == ' ' && !quoted) {
      // With several blanks in a row, only the first ends a word; the others find `in_word` false
      // and add nothing.
      if (in_word) out.push_back(current);
      current.clear();
      in_word = false;
    } else {
      current += c;
      in_word = true;
    }
  }
  // The last word has no blank after it, so it is stored here. An empty line gives no words at
  // all.
  if (in_word) out.push_back(current);
  return out;
}

std::string opt(const std::optional<std::string>& v) { return v ? *v : "<none>"; }
// Joins the items with "|" inside brackets, so word boundaries stay visible: the words good and
// morning give "[good|morning]", while one word holding both would give "[good morning]". Blanks
// at the edges of an item are kept, as in "[ hi ]".
std::string list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "|") + item;
  return "[" + out + "]";
}
std::string yes(bool b) { return b ? "true" : "false"; }

// Every field of the record as "name=value".
std::map<std::string, std::string> describe(const Cli& cli) {
  using namespace vimo::cli::vimo;
  // The map starts with the two entries that exist for every record. `cmd` stays empty when no
  // command was given, which is how a bare `vimo` is recognised.
  std::map<std::string, std::string> d{{"profile", opt(cli.profile)}, {"cmd", ""}};
  if (!cli.command) return d;
  // Indexed by the number of the command kind, so the names must stand in the same order as
  // CommandKind; a kind added or moved there needs the same change here, or records get the wrong
  // name.
  static const char* const kNames[] = {"profile", "daemon", "project", "spawn",  "list",      "read",  "send",
                                       "kill",    "delete", "search",  "board",  "bootstrap", "events"};
  // The name comes from the kind, not from the type of the arguments, because kill and delete both
  // carry KillArgs and could not be told apart otherwise.
  d["cmd"] = kNames[static_cast<int>(cli.command->kind)];
  // At most one branch below matches, since a variant holds one alternative at a time. A command
  // without fields of its own, such as `list`, matches none and is described by `cmd` and
  // `profile` alone.
  const auto& a = cli.command->args;
  if (auto* p = std::get_if<ProfileCommand>(&a)) {
    // Each action table below is indexed by its own enum's number and must follow that enum's
    // order, like the command names above.
    static const char* const kActions[] = {"list", "create", "delete", "use"};
    d["action"] = kActions[static_cast<int>(p->action)];
    d["name"] = p->name;
  } else if (auto* p = std::get_if<DaemonCommand>(&a)) {
    static const char* const kActions[] = {"status", "start", "stop"};
    d["action"] = kActions[static_cast<int>(p->action)];
  } else if (auto* p = std::get_if<ProjectCommand>(&a)) {
    static const char* const kActions[] = {"status", "list", "add", "use"};
    d["action"] = kActions[static_cast<int>(p->action)];
    // The fields are written whatever the action is, so a `project use` record also has a "root"
    // entry. A case has to name the fields that matter for its action.
    d["root"] = p->root;
    d["name"] = opt(p->name);
    d["create"] = yes(p->create);
    // `activate` is true even when the option is not given: the table expects it for a plain
    // `project add /work/app`, while `create` is false there.
    d["activate"] = yes(p->activate);
    d["target"] = p->target;
  } else if (auto* p = std::get_if<SpawnArgs>(&a)) {
    d["engine"] = p->engine;
    d["cwd"] = opt(p->cwd);
    d["title"] = opt(p->title);
    d["project_id"] = opt(p->project_id);
    d["project_root"] = opt(p->project_root);
    d["agent"] = opt(p->agent);
    d["team"] = opt(p->team);
    // Each --flag adds one item, so `--flag=--model --flag opus` shows as "[--model|opus]".
    d["flags"] = list(p->flags);
    d["text"] = list(p->text);
  } else if (auto* p = std::get_if<ReadArgs>(&a)) {
    d["target"] = p->target;
    // Limits are compared as decimal text, so "+5" on the command line must come out as "5" and
    // the largest 64-bit count keeps all its digits.
    d["limit"] = std::to_string(p->limit);
  } else if (auto* p = std::get_if<SendArgs>(&a)) {
    d["target"] = p->target;
    d["message"] = list(p->message);
    d["no_enter"] = yes(p->no_enter);
  } else if (auto* p = std::get_if<KillArgs>(&a)) {
    d["target"] = p->target;
    d["hard"] = yes(p->hard);
  } else if (auto* p = std::get_if<SearchArgs>(&a)) {
    d["query"] = p->query;
    d["limit"] = std::to_string(p->limit);
  } else if (auto* p = std::get_if<BoardCommand>(&a)) {
    static const char* const kActions[] = {"snapshot", "move", "add-column"};
    // Unlike the profile, daemon and project groups, `board` may stand without a subcommand; the
    // optional action is then empty and must not be dereferenced.
    d["action"] = p->action ? kActions[static_cast<int>(*p->action)] : "<none>";
    d["target"] = p->target;
    d["lane"] = p->lane;
    d["key"] = p->key;
    d["title"] = p->title;
  } else if (auto* p = std::get_if<BootstrapArgs>(&a)) {
    d["action"] = p->action;
    d["project_root"] = opt(p->project_root);
    d["engine"] = p->engine;
  } else if (auto* p = std::get_if<EventsArgs>(&a)) {
    d["limit"] = std::to_string(p->limit);
  }
  return d;
}

// Help is what was asked for: status 0 on stdout. HelpOnStderr is a command group named with
// nothing after it: the same kind of text, but status 2 on stderr. UsageError also has status 2 on
// stderr and is told apart by its "error: " line.
enum class Expect { Parsed, Help, HelpOnStderr, UsageError };

struct Case {
  // Split by `words`, so quotes group blanks, and the first word is the program name.
  const char* line;
  Expect expect;
  // Parsed: "name=value" pairs separated by "; " that the record must hold (cmd and profile
  // are always checked). Help: the "Usage: " line. Usage error: the first line of the error.
  const char* detail;
};

using E = Expect;

// The option --profile may stand at any level. Given before and after a command, the later level
// wins, so `--profile a list --profile b` gives b; twice at one level is an error. Counts are
// unsigned 64-bit: 18446744073709551615 is 2^64 - 1 and fits, one more is refused. A value
// starting with a hyphen needs the "=" form: `--limit -1` sees "-1" as an unknown argument, while
// `--limit=-1` reaches the number check. A lone "-" is accepted as a value, and after "--" all
// words are plain text.
const Case kCases[] = {
    // Commands, the global option and defaults.
    {"vimo", E::Parsed, "cmd=; profile=<none>"},
    {"vimo --profile work", E::Parsed, "profile=work"},
    {"vimo --profile a list", E::Parsed, "cmd=list; profile=a"},
    {"vimo list --profile a", E::Parsed, "cmd=list; profile=a"},
    {"vimo --profile a list --profile b", E::Parsed, "cmd=list; profile=b"},
    {"vimo --profile=a project add r --profile=b", E::Parsed, "cmd=project; action=add; root=r; profile=b"},
    {"vimo --profile= list", E::Parsed, "cmd=list; profile="},
    {"vimo --profile '  ' list", E::Parsed, "cmd=list; profile=  "},
    {"vimo --profile a --profile b list", E::UsageError,
     "error: the argument '--profile <PROFILE>' cannot be used multiple times"},
    {"vimo list --profile a --profile b", E::UsageError,
     "error: the argument '--profile <PROFILE>' cannot be used multiple times"},
    {"vimo profile list", E::Parsed, "cmd=profile; action=list"},
    {"vimo profile create 'my work!'", E::Parsed, "cmd=profile; action=create; name=my work!"},
    {"vimo profile delete x", E::Parsed, "cmd=profile; action=delete; name=x"},
    {"vimo profile use x --profile y", E::Parsed, "cmd=profile; action=use; name=x; profile=y"},
    {"vimo daemon status", E::Parsed, "cmd=daemon; action=status"},
    {"vimo daemon start", E::Parsed, "cmd=daemon; action=start"},
    {"vimo daemon stop", E::Parsed, "cmd=daemon; action=stop"},
    {"vimo project status", E::Parsed, "cmd=project; action=status"},
    {"vimo project list", E::Parsed, "cmd=project; action=list"},
    {"vimo project add /work/app", E::Parsed,
     "cmd=project; action=add; root=/work/app; name=<none>; create=false; activate=true"},
    {"vimo project add /w --activate --create --name=n", E::Parsed,
     "cmd=project; action=add; root=/w; name=n; create=true; activate=true"},
    {"vimo project use app", E::Parsed, "cmd=project; action=use; target=app"},
    {"vimo board", E::Parsed, "cmd=board; action=<none>"},
    {"vimo board snapshot", E::Parsed, "cmd=board; action=snapshot"},
    {"vimo board move c1 doing", E::Parsed, "cmd=board; action=move; target=c1; lane=doing"},
    {"vimo board add-column qa 'Q A'", E::Parsed, "cmd=board; action=add-column; key=qa; title=Q A"},
    {"vimo list", E::Parsed, "cmd=list"},
    {"vimo read s1", E::Parsed, "cmd=read; target=s1; limit=20"},
    {"vimo search word", E::Parsed, "cmd=search; query=word; limit=20"},
    {"vimo events", E::Parsed, "cmd=events; limit=80"},
    {"vimo kill s1", E::Parsed, "cmd=kill; target=s1; hard=false"},
    {"vimo kill s1 --hard", E::Parsed, "cmd=kill; target=s1; hard=true"},
    {"vimo delete s1", E::Parsed, "cmd=delete; target=s1; hard=false"},
    {"vimo delete --hard s1", E::Parsed, "cmd=delete; target=s1; hard=true"},
    {"vimo bootstrap index", E::Parsed, "cmd=bootstrap; action=index; engine=codex; project_root=<none>"},
    {"vimo bootstrap team --engine claude --project-root=/p", E::Parsed,
     "cmd=bootstrap; action=team; engine=claude; project_root=/p"},
    // Counts.
    {"vimo events --limit=+5", E::Parsed, "cmd=events; limit=5"},
    {"vimo events --limit 18446744073709551615", E::Parsed, "cmd=events; limit=18446744073709551615"},
    {"vimo read s1 --limit 0", E::Parsed, "cmd=read; limit=0"},
    {"vimo events --limit -1", E::UsageError, "error: unexpected argument '-1' found"},
    {"vimo events --limit=-1", E::UsageError,
     "error: invalid value '-1' for '--limit <LIMIT>': invalid digit found in string"},
    {"vimo events --limit=", E::UsageError,
     "error: invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string"},
    {"vimo events --limit 18446744073709551616", E::UsageError,
     "error: invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type"},
    {"vimo events --limit 5 --limit 6", E::UsageError,
     "error: the argument '--limit <LIMIT>' cannot be used multiple times"},
    {"vimo search q --limit", E::UsageError, "error: a value is required for '--limit <LIMIT>' but none was supplied"},
    // Values, hyphens and "--".
    {"vimo spawn --flag --model --flag opus", E::UsageError, "error: unexpected argument '--model' found"},
    {"vimo spawn --flag=--model --flag opus", E::Parsed, "cmd=spawn; flags=[--model|opus]"},
    {"vimo spawn -- ls -la", E::Parsed, "cmd=spawn; text=[ls|-la]"},
    {"vimo spawn write the tests", E::Parsed,
     "cmd=spawn; text=[write|the|tests]; engine=codex; flags=[]; cwd=<none>; title=<none>"},
    {"vimo spawn a --title t b", E::Parsed, "cmd=spawn; text=[a|b]; title=t"},
    {"vimo spawn --title - x", E::Parsed, "cmd=spawn; title=-; text=[x]"},
    {"vimo spawn --engine claude hi", E::Parsed, "cmd=spawn; engine=claude; text=[hi]"},
    {"vimo spawn --engine=shell --cwd /c --project-id p1 --project-root /r --agent ag --team tm --flag=-x", E::Parsed,
     "cmd=spawn; engine=shell; cwd=/c; project_id=p1; project_root=/r; agent=ag; team=tm; flags=[-x]; text=[]"},
    {"vimo spawn", E::Parsed, "cmd=spawn; engine=codex; text=[]"},
    {"vimo send s1", E::Parsed, "cmd=send; target=s1; message=[]; no_enter=false"},
    {"vimo send s1 good morning --no-enter", E::Parsed, "cmd=send; message=[good|morning]; no_enter=true"},
    {"vimo send s1 -- -n text", E::Parsed, "cmd=send; message=[-n|text]"},
    {"vimo send s1 ' hi '", E::Parsed, "cmd=send; message=[ hi ]"},
    // Flags.
    {"vimo kill s1 --hard --hard", E::UsageError, "error: the argument '--hard' cannot be used multiple times"},
    {"vimo kill s1 --hard=true", E::UsageError,
     "error: unexpected value 'true' for '--hard' found; no more were expected"},
    {"vimo send s1 hi --no-enter=1", E::UsageError,
     "error: unexpected value '1' for '--no-enter' found; no more were expected"},
    // Unknown words.
    {"vimo lis", E::UsageError, "error: unrecognized subcommand 'lis'"},
    {"vimo --version", E::UsageError, "error: unexpected argument '--version' found"},
    {"vimo -V", E::UsageError, "error: unexpected argument '-V' found"},
    {"vimo list extra", E::UsageError, "error: unexpected argument 'extra' found"},
    {"vimo daemon restart", E::UsageError, "error: unrecognized subcommand 'restart'"},
    {"vimo board move a b c", E::UsageError, "error: unexpected argument 'c' found"},
    {"vimo spawn --engine", E::UsageError, "error: a value is required for '--engine <ENGINE>' but none was supplied"},
    // Required arguments and subcommands.
    {"vimo read", E::UsageError, "error: the following required arguments were not provided:"},
    {"vimo bootstrap", E::UsageError, "error: the following required arguments were not provided:"},
    {"vimo board add-column k", E::UsageError, "error: the following required arguments were not provided:"},
    {"vimo profile create", E::UsageError, "error: the following required arguments were not provided:"},
    {"vimo profile", E::HelpOnStderr, "Usage: vimo profile [OPTIONS] <COMMAND>"},
    {"vimo --profile x profile", E::HelpOnStderr, "Usage: vimo profile [OPTIONS] <COMMAND>"},
    {"vimo daemon", E::HelpOnStderr, "Usage: vimo daemon [OPTIONS] <COMMAND>"},
    {"vimo project", E::HelpOnStderr, "Usage: vimo project [OPTIONS] <COMMAND>"},
    {"vimo profile --profile x", E::UsageError,
     "error: 'vimo profile' requires a subcommand but one was not provided"},
    {"vimo project --profile x", E::UsageError,
     "error: 'vimo project' requires a subcommand but one was not provided"},
    // Help at every level, and the help command.
    {"vimo help", E::Help, "Usage: vimo [OPTIONS] [COMMAND]"},
    {"vimo -h list", E::Help, "Usage: vimo [OPTIONS] [COMMAND]"},
    {"vimo --help", E::Help, "Usage: vimo [OPTIONS] [COMMAND]"},
    {"vimo help spawn", E::Help, "Usage: vimo spawn [OPTIONS] [TEXT]..."},
    {"vimo spawn --help", E::Help, "Usage: vimo spawn [OPTIONS] [TEXT]..."},
    {"vimo spawn -h", E::Help, "Usage: vimo spawn [OPTIONS] [TEXT]..."},
    {"vimo read --help", E::Help, "Usage: vimo read [OPTIONS] <TARGET>"},
    {"vimo help kill", E::Help, "Usage: vimo kill [OPTIONS] <TARGET>"},
    {"vimo delete -h", E::Help, "Usage: vimo delete [OPTIONS] <TARGET>"},
    {"vimo help send", E::Help, "Usage: vimo send [OPTIONS] <TARGET> [MESSAGE]..."},
    {"vimo help search", E::Help, "Usage: vimo search [OPTIONS] <QUERY>"},
    {"vimo help list", E::Help, "Usage: vimo list [OPTIONS]"},
    {"vimo events -h", E::Help, "Usage: vimo events [OPTIONS]"},
    {"vimo help bootstrap", E::Help, "Usage: vimo bootstrap [OPTIONS] <ACTION>"},
    {"vimo help profile", E::Help, "Usage: vimo profile [OPTIONS] <COMMAND>"},
    {"vimo profile help", E::Help, "Usage: vimo profile [OPTIONS] <COMMAND>"},
    {"vimo profile help use", E::Help, "Usage: vimo profile use [OPTIONS] <NAME>"},
    {"vimo help profile list", E::Help, "Usage: vimo profile list [OPTIONS]"},
    {"vimo profile delete --help", E::Help, "Usage: vimo profile delete [OPTIONS] <NAME>"},
    {"vimo daemon help status", E::Help, "Usage: vimo daemon status [OPTIONS]"},
    {"vimo daemon start -h", E::Help, "Usage: vimo daemon start [OPTIONS]"},
    {"vimo help project add", E::Help, "Usage: vimo project add [OPTIONS] <ROOT>"},
    {"vimo project help use", E::Help, "Usage: vimo project use [OPTIONS] <TARGET>"},
    {"vimo project list -h", E::Help, "Usage: vimo project list [OPTIONS]"},
    {"vimo board -h", E::Help, "Usage: vimo board [OPTIONS] [COMMAND]"},
    {"vimo board help move", E::Help, "Usage: vimo board move [OPTIONS] <TARGET> <LANE>"},
    {"vimo help board add-column", E::Help, "Usage: vimo board add-column [OPTIONS] <KEY> <TITLE>"},
    {"vimo board help", E::Help, "Usage: vimo board [OPTIONS] [COMMAND]"},
    {"vimo help help", E::Help, "Usage: vimo help [COMMAND]..."},
    {"vimo help bogus", E::UsageError, "error: unrecognized subcommand 'bogus'"},
    {"vimo help list extra", E::UsageError, "error: unrecognized subcommand 'extra'"},
    // Words that are not UTF-8.
    {"vimo read \xff", E::UsageError, "error: invalid UTF-8 was detected in one or more arguments"},
    {"vimo send s1 ok \xc3", E::UsageError, "error: invalid UTF-8 was detected in one or more arguments"},
    {"vimo --profile=\xfe list", E::UsageError, "error: invalid UTF-8 was detected in one or more arguments"},
    {"vimo spawn --flag \xff", E::UsageError, "error: invalid UTF-8 was detected in one or more arguments"},
};

// Searches line by line because the usage line has no fixed place: most help texts put a
// description before it, while `project add` starts with it. Only a line beginning with "Usage: "
// counts, so an indented one is passed over.
std::string usage_line_of(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Usage: ")) return line;
  }
  // A text without such a line gives this marker, which makes the comparison fail with a readable
  // value.
  return "<no usage line>";
}

// Turns a case's detail into the fields to check. The two defaults are overwritten when the detail
// names them; otherwise they still count, so a case that says nothing about the profile also
// checks that none was set.
std::map<std::string, std::string> pairs(std::string_view rest) {
  std::map<std::string, std::string> out{{"cmd", ""}, {"profile", "<none>"}};
  while (!rest.empty()) {
    const size_t end = rest.find("; ");
    // For the last pair `end` is npos and substr takes everything that is left. Since "; " ends a
    // pair, no expected value may contain it.
    const std::string_view pair = rest.substr(0, end);
    // Splits at the first "=", so a value may contain further ones. Each pair needs at least one:
    // without it `eq` is npos, `eq + 1` wraps to 0, and the whole text becomes both name and
    // value.
    const size_t eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
    // The npos case must be handled apart: npos + 2 wraps to 1, so the loop would go on with the
    // same text less one character instead of ending.
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
  }
  return out;
}

TEST(VimoGrammarTest, CommandLines) {
  for (const Case& c : kCases) {
    // All the cases run inside one test, so the trace is what tells which command line a failure
    // belongs to.
    SCOPED_TRACE(c.line);
    // The outcome holds either the parsed record or an Exit with text, status and stream. The
    // parser returns the Exit instead of ending the process, which is what lets one test go
    // through the whole table.
    auto outcome = vimo::cli::vimo::parse_cli(words(c.line));
    if (c.expect == E::Parsed) {
      const Exit* exit = std::get_if<Exit>(&outcome);
      // The message is evaluated only when the assertion fails, and then `exit` is not null. A
      // failure here leaves the whole test, so the cases after it are not run.
      ASSERT_EQ(exit, nullptr) << exit->text;
      auto got = describe(std::get<Cli>(outcome));
      // Compares just the named fields plus `cmd` and `profile`. An unexpected value in another
      // field goes unnoticed, so a case has to list what it means to fix.
      for (const auto& [key, value] : pairs(c.detail)) {
        // Must come before `got[key]`, which would insert an empty value for an unknown name; a
        // misspelt field expected to be empty would then pass.
        ASSERT_TRUE(got.count(key)) << "no field " << key;
        EXPECT_EQ(got[key], value) << key;
      }
      continue;
    }
    const Exit* exit = std::get_if<Exit>(&outcome);
    ASSERT_NE(exit, nullptr);
    const bool help = c.expect == E::Help;
    // Only requested help ends with 0 and goes to stdout; the two other kinds share status 2 and
    // stderr, so one flag decides both checks.
    EXPECT_EQ(exit->status, help ? 0 : 2);
    EXPECT_EQ(exit->to_stdout, help);
    if (c.expect == E::UsageError) {
      // Compares the text up to the first newline, or all of it if there is none. Tips, lists of
      // missing arguments and usage lines after it are left to the tests that compare whole texts.
      EXPECT_EQ(exit->text.substr(0, exit->text.find('\n')), c.detail) << exit->text;
    } else {
      // Both kinds of help are identified by their usage line, which names the level reached:
      // `vimo profile help use` must give the usage of `vimo profile use`, not of the group.
      EXPECT_EQ(usage_line_of(exit->text), c.detail) << exit->text;
    }
  }
}

// For the tests that compare whole texts. It takes the words ready split, program name first, and
// returns a copy because `outcome` ends with the function. If the line parses after all, it
// records a failure and returns an empty Exit, so the caller's comparison fails as well.
Exit exit_of(const std::vector<std::string>& args) {
  auto outcome = vimo::cli::vimo::parse_cli(args);
  if (auto* exit = std::get_if<Exit>(&outcome)) return *exit;
  ADD_FAILURE() << "parsed instead of exiting";
  return {};
}

TEST(VimoGrammarTest, TopLevelHelp) {
  // The program is given as a path, yet the usage line shows only "vimo", its last part. Comparing
  // the full text also fixes the columns: the longest command, "bootstrap", sets the width, and
  // descriptions start two blanks after it. An option without a description ends its line with no
  // trailing blanks.
  EXPECT_EQ(exit_of({"/opt/bin/vimo", "help"}).text,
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

TEST(VimoGrammarTest, CommandHelpTexts) {
  // The longest option, `--project-root <PROJECT_ROOT>`, has 29 characters, so descriptions start
  // 31 after the dashes; `--engine <ENGINE>` has 17 and is followed by 14 blanks. Neighbouring
  // literals form one output line, as with the engine and flag texts: long descriptions are not
  // wrapped.
  EXPECT_EQ(exit_of({"vimo", "spawn", "--help"}).text,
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
  // Asked for through the help command, not with -h. Here --engine has no description, and its
  // default alone fills the column where one would start.
  EXPECT_EQ(exit_of({"vimo", "help", "bootstrap"}).text,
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
  // The argument list and the option list are aligned separately: the text for <TARGET> starts two
  // blanks after that name, though the options below need a wider column.
  EXPECT_EQ(exit_of({"vimo", "read", "-h"}).text,
            "Read a session screen/transcript\n"
            "\n"
            "Usage: vimo read [OPTIONS] <TARGET>\n"
            "\n"
            "Arguments:\n"
            "  <TARGET>  Session to read: its id or the start of it, its title or a part of one (any letter "
            "case), or its grid position such as 1,2\n"
            "\n"
            "Options:\n"
            "      --limit <LIMIT>      How many transcript chunks, the newest, to show for a session that has "
            "ended or whose screen is blank (at most 200); a live session shows its screen [default: 20]\n"
            "      --profile <PROFILE>\n"
            "  -h, --help               Print help\n");
  // This subcommand has no description, so the text starts directly with the usage line and no
  // blank line comes before it. The two switches are shown without a value name.
  EXPECT_EQ(exit_of({"vimo", "project", "add", "-h"}).text,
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
  // No help was asked for, but a bare group gives its full help text. Only the text is compared
  // here; the table checks the status and the stream for the same line. "status" is the longest
  // subcommand and sets the column for the one description.
  EXPECT_EQ(exit_of({"vimo", "daemon"}).text,
            "Inspect or control the profile daemon\n"
            "\n"
            "Usage: vimo daemon [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  status\n"
            "  start\n"
            "  stop\n"
            "  help    Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --profile <PROFILE>\n"
            "  -h, --help               Print help\n");
}

TEST(VimoGrammarTest, UsageErrorsNameTheProgramAndTheLevel) {
  // The directory part "./" is dropped and the new file name appears in the usage line. "lis" is
  // close enough to "list" for a tip, and since no subcommand was recognised, the usage is that of
  // the top level.
  EXPECT_EQ(exit_of({"./renamed", "lis"}).text,
            "error: unrecognized subcommand 'lis'\n"
            "\n"
            "  tip: a similar subcommand exists: 'list'\n"
            "\n"
            "Usage: renamed [OPTIONS] [COMMAND]\n"
            "\n"
            "For more information, try '--help'.\n");
  // All missing arguments are reported together, one to a line and in the order of the usage line,
  // not just the first.
  EXPECT_EQ(exit_of({"vimo", "board", "move"}).text,
            "error: the following required arguments were not provided:\n"
            "  <TARGET>\n"
            "  <LANE>\n"
            "\n"
            "Usage: vimo board move [OPTIONS] <TARGET> <LANE>\n"
            "\n"
            "For more information, try '--help'.\n");
  // An option after the group name means it no longer stands bare, so the short error replaces the
  // help text. `vimo --profile x profile` in the table still gets help, because there the option
  // comes before the group. The bracketed list includes the built-in `help`.
  EXPECT_EQ(exit_of({"vimo", "daemon", "--profile", "x"}).text,
            "error: 'vimo daemon' requires a subcommand but one was not provided\n"
            "  [subcommands: status, start, stop, help]\n"
            "\n"
            "Usage: vimo daemon [OPTIONS] <COMMAND>\n"
            "\n"
            "For more information, try '--help'.\n");
}

}  // namespace
