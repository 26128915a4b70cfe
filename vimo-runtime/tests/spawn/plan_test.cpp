// Planning: programs and argument vectors per kind, titles, sizes, flag sanitising, NUL refusals.
#include <gtest/gtest.h>

#include "vimo/error.hpp"
#include "vimo/runtime/spawn.hpp"

namespace vimo::runtime::spawn {
namespace {

using Strings = std::vector<std::string>;

// Only the kind is set, so each test states the members it depends on and the rest keep the
// defaults of SpawnRequest.
SpawnRequest request(SessionKind kind) {
  SpawnRequest q;
  q.engine = kind;
  return q;
}

// Returns the refusal text, or "(planned)" when planning succeeds, so an unexpected success shows
// up in the failed comparison.
std::string plan_error(SpawnRequest q) {
  try {
    plan_spawn(std::move(q));
  } catch (const Error& e) {
    return e.message();
  }
  return "(planned)";
}

TEST(PlanSpawn, RawRunsCommandWithItsArgs) {
  SpawnRequest q = request(SessionKind::Raw);
  q.command = "/bin/echo";
  q.args = {"a b", "'c'"};
  // Prompt and flags are set to show that a raw plan leaves them out of its arguments, which are
  // passed on without quoting or splitting.
  q.prompt = "ignored";
  q.flags = {"--x"};
  const SpawnPlan p = plan_spawn(q);
  EXPECT_EQ(p.kind, SessionKind::Raw);
  EXPECT_EQ(p.program, "/bin/echo");
  EXPECT_EQ(p.args, (Strings{"a b", "'c'"}));
  // A prompt would supply the title first. With it gone, the title is the command and its
  // arguments joined by single spaces, with no quoting added.
  q.prompt.reset();
  EXPECT_EQ(plan_spawn(q).title, "/bin/echo a b 'c'");
}

TEST(PlanSpawn, RawWithEmptyCommandIsPlannedWithEmptyProgram) {
  SpawnRequest q = request(SessionKind::Raw);
  // For a raw spawn an empty command counts as given; only an absent one is refused. A shell spawn
  // is stricter and refuses blank text.
  q.command = "";
  const SpawnPlan p = plan_spawn(q);
  EXPECT_EQ(p.program, "");
  EXPECT_EQ(p.title, "");
}

TEST(PlanSpawn, ShellRunsScriptThroughLoginShell) {
  SpawnRequest q = request(SessionKind::Shell);
  // The script reaches the shell with its outer spaces intact. Command wins over prompt, and args
  // play no part in a shell plan.
  q.command = "  echo 'hi'; ls ";
  q.prompt = "other";
  q.args = {"unused"};
  const SpawnPlan p = plan_spawn(q);
  EXPECT_EQ(p.program, "/bin/zsh");
  EXPECT_EQ(p.args, (Strings{"-l", "-c", "  echo 'hi'; ls "}));

  // The prompt serves as the script only when command is absent.
  SpawnRequest from_prompt = request(SessionKind::Shell);
  from_prompt.prompt = "make test";
  EXPECT_EQ(plan_spawn(from_prompt).args, (Strings{"-l", "-c", "make test"}));
}

TEST(PlanSpawn, CodexQuotesEveryFlagAndThePrompt) {
  SpawnRequest q = request(SessionKind::Codex);
  q.flags = {"--model", "gpt-5.4"};
  // A single-quoted shell string cannot hold a quote, so the apostrophe becomes '\'' which closes
  // the string, adds an escaped quote and opens it again.
  q.prompt = "fix the parser's test";
  q.command = "ignored";
  const SpawnPlan p = plan_spawn(q);
  EXPECT_EQ(p.program, "/bin/zsh");
  EXPECT_EQ(p.args, (Strings{"-l", "-c", R"(codex '--model' 'gpt-5.4' 'fix the parser'\''s test')"}));
}

TEST(PlanSpawn, CodexDropsAutoFlagsAndKeepsPromptUntrimmed) {
  SpawnRequest q = request(SessionKind::Codex);
  // Two pairs are dropped, "--model auto" and the "-c" setting that ends in "=auto". The lone flag
  // after them must survive.
  q.flags = {"--model", "auto", "-c", "model_reasoning_effort=auto", "--no-alt-screen"};
  // Inside single quotes the shell expands neither $HOME nor backticks, so the prompt arrives
  // literally, line breaks and outer spaces included.
  q.prompt = "\n  go $HOME `x` \"y\"\n";
  EXPECT_EQ(plan_spawn(q).args[2], "codex '--no-alt-screen' '\n  go $HOME `x` \"y\"\n'");

  SpawnRequest bare = request(SessionKind::Codex);
  // Two quotes in a row are each escaped separately, which leaves an empty quoted piece between
  // them.
  bare.prompt = "it''s";
  EXPECT_EQ(plan_spawn(bare).args[2], R"(codex 'it'\'''\''s')");
}

TEST(PlanSpawn, KindRequirements) {
  EXPECT_EQ(plan_error(request(SessionKind::Raw)), "raw spawn requires command");
  // A prompt does not stand in for the command of a raw spawn, although it does for a shell spawn.
  SpawnRequest raw_with_prompt = request(SessionKind::Raw);
  raw_with_prompt.prompt = "ls";
  EXPECT_EQ(plan_error(raw_with_prompt), "raw spawn requires command");

  EXPECT_EQ(plan_error(request(SessionKind::Shell)), "shell spawn requires command or prompt");
  SpawnRequest blank_command = request(SessionKind::Shell);
  // A command that is present but blank is chosen before it is checked, so the usable prompt is
  // not tried. Blank includes Unicode spaces such as U+3000.
  blank_command.command = " \t\u3000";
  blank_command.prompt = "usable prompt";
  EXPECT_EQ(plan_error(blank_command), "shell spawn requires command or prompt");
  SpawnRequest blank_prompt = request(SessionKind::Shell);
  blank_prompt.prompt = "\n\u00a0";
  EXPECT_EQ(plan_error(blank_prompt), "shell spawn requires command or prompt");

  // The reverse of the raw case: codex needs a prompt, and a command does not replace it. A prompt
  // of white space alone counts as none, though the check does not trim what is later passed on.
  SpawnRequest codex_command = request(SessionKind::Codex);
  codex_command.command = "codex run";
  EXPECT_EQ(plan_error(codex_command), "codex spawn requires prompt");
  SpawnRequest codex_blank = request(SessionKind::Codex);
  codex_blank.prompt = "  \n ";
  EXPECT_EQ(plan_error(codex_blank), "codex spawn requires prompt");
}

TEST(PlanSpawn, WorkingDirectoryAndCopiedFields) {
  SpawnRequest q = request(SessionKind::Shell);
  q.command = "ls";
  q.project_root = "/root/p";
  q.project_id = "pid";
  // An empty name stays present and does not turn into an absent one.
  q.agent_name = "";
  q.team_name = "t";
  // The repeated "B" checks that the environment stays an ordered list of pairs; a map would merge
  // the two entries and lose the order.
  q.env = {{"B", "2"}, {"A", "1"}, {"B", "3"}};
  SpawnPlan p = plan_spawn(q);
  EXPECT_EQ(p.cwd, "/root/p");
  EXPECT_EQ(p.project_root, "/root/p");
  EXPECT_EQ(p.project_id, "pid");
  EXPECT_EQ(p.agent_name, "");
  EXPECT_EQ(p.team_name, "t");
  EXPECT_EQ(p.env, q.env);

  // The request's own cwd takes precedence over project_root, which is only the fallback. With
  // neither set, as below, the plan has no working directory.
  q.cwd = "/own";
  EXPECT_EQ(plan_spawn(q).cwd, "/own");
  q.cwd.reset();
  q.project_root.reset();
  EXPECT_FALSE(plan_spawn(q).cwd);
}

// Requested and expected sizes. The fields are uint16_t, so 65535 in the table is the largest size
// a request can hold.
struct SizeCase {
  uint16_t cols, rows, want_cols, want_rows;
};

TEST(PlanSpawn, SizesAreClamped) {
  // Columns are held to 20 through 400 and rows to 5 through 120, each on its own. The cases sit
  // on the bounds and one step outside: 19x4 becomes 20x5, and 401x121 becomes 400x120.
  for (const SizeCase c : {SizeCase{10, 0, 20, 5}, SizeCase{1000, 500, 400, 120}, SizeCase{20, 5, 20, 5},
                           SizeCase{400, 120, 400, 120}, SizeCase{19, 4, 20, 5}, SizeCase{401, 121, 400, 120},
                           SizeCase{120, 36, 120, 36}, SizeCase{65535, 65535, 400, 120}}) {
    SpawnRequest q = request(SessionKind::Shell);
    q.command = "ls";
    q.cols = c.cols;
    q.rows = c.rows;
    const SpawnPlan p = plan_spawn(q);
    EXPECT_EQ(p.cols, c.want_cols) << c.cols;
    EXPECT_EQ(p.rows, c.want_rows) << c.rows;
  }
}

std::string title_of(std::optional<std::string> title, std::optional<std::string> prompt,
                     std::optional<std::string> command) {
  // Calls plan_title directly, so the requirements of the kind do not apply and combinations that
  // plan_spawn would refuse can be tested.
  SpawnRequest q;
  q.title = std::move(title);
  q.prompt = std::move(prompt);
  q.command = std::move(command);
  return plan_title(q);
}

TEST(PlanTitle, Rules) {
  // A given title is used exactly, even when empty or blank; only an absent one leads to the
  // prompt, then the command, then the fixed text.
  EXPECT_EQ(title_of("", "a prompt", "cmd"), "");
  EXPECT_EQ(title_of("  ", "a prompt", std::nullopt), "  ");
  // Leading blank lines are skipped, then the first line is trimmed, which also removes the
  // carriage return before the line break.
  EXPECT_EQ(title_of(std::nullopt, "\n\n  Fix the build \r\nsecond line", "cmd"), "Fix the build");
  EXPECT_EQ(title_of(std::nullopt, "\u3000 one line \u00a0", std::nullopt), "one line");
  // A blank prompt is passed over for the command. Unlike the prompt, the command is not trimmed,
  // as the "ls -l" case shows.
  EXPECT_EQ(title_of(std::nullopt, " \n ", "make"), "make");
  EXPECT_EQ(title_of(std::nullopt, std::nullopt, ""), "");
  EXPECT_EQ(title_of(std::nullopt, std::nullopt, "  ls -l "), "  ls -l ");
  EXPECT_EQ(title_of(std::nullopt, std::nullopt, std::nullopt), "Vimo session");
  EXPECT_EQ(title_of(std::nullopt, "", std::nullopt), "Vimo session");
}

TEST(PlanTitle, LongFirstLineIsCutOnACharacterBoundary) {
  // The limit is 80 bytes for the first line alone, so the text after the line break does not
  // count. At 81 bytes the line is cut to 77 and "..." brings it back to 80.
  const std::string eighty(80, 'a');
  EXPECT_EQ(title_of(std::nullopt, eighty + "\nmore", std::nullopt), eighty);
  EXPECT_EQ(title_of(std::nullopt, eighty + "b", std::nullopt), std::string(77, 'a') + "...");

  // A two-byte character on bytes 77 and 78 moves the cut back to byte 76.
  const std::string two_byte = std::string(76, 'a') + "\u00e9" + std::string(10, 'b');
  EXPECT_EQ(title_of(std::nullopt, two_byte, std::nullopt), std::string(76, 'a') + "...");
  // A three-byte character on bytes 76 to 78 moves it back to byte 75.
  const std::string three_byte = std::string(75, 'a') + "\u20ac" + std::string(10, 'b');
  EXPECT_EQ(title_of(std::nullopt, three_byte, std::nullopt), std::string(75, 'a') + "...");
  // A character ending exactly at byte 77 stays whole.
  const std::string ends_at_cut = std::string(75, 'a') + "\u00e9" + std::string(10, 'b');
  EXPECT_EQ(title_of(std::nullopt, ends_at_cut, std::nullopt), std::string(75, 'a') + "\u00e9...");

  const std::string cjk_line = [] {
    std::string s;
    // Each character takes three bytes in UTF-8, so the line has 120 bytes. The cut at 77 falls
    // inside the 26th character and moves back to 75.
    for (int i = 0; i < 40; ++i) s += "\u6f22";
    return s;
  }();
  const std::string title = title_of(std::nullopt, cjk_line, std::nullopt);
  EXPECT_EQ(title.size(), 75u + 3u);  // 25 whole three-byte characters, then "..."
  EXPECT_TRUE(title.ends_with("\u6f22..."));
}

// Flags as given and the flags expected to remain, in order.
struct FlagsCase {
  Strings in, out;
};

TEST(SanitizeFlags, DropsAutoPairs) {
  // A pair goes when a word starting with "--" is followed by exactly "auto", or "-c" by a setting
  // whose value is auto, bare or in double quotes. Matching is exact: "AUTO", "auto " and 'auto'
  // in single quotes stay, as do "-m" and "-C". In "-c --sandbox auto" the "-c" stays, since its
  // next word is no such setting, and then "--sandbox auto" goes. In "--a auto auto" the flag
  // takes one value with it and the second "auto" remains.
  const std::vector<FlagsCase> cases = {
      {{"--model", "auto", "--no-alt-screen"}, {"--no-alt-screen"}},
      {{"-c", "model=\"auto\"", "-c", "model_reasoning_effort=auto"}, {}},
      {{"--sandbox", "x", "--model"}, {"--sandbox", "x", "--model"}},
      {{"-m", "auto", "-c", "auto"}, {"-m", "auto", "-c", "auto"}},
      {{"--model", "AUTO"}, {"--model", "AUTO"}},
      {{"--", "auto"}, {}},
      {{"-c", "--sandbox", "auto"}, {"-c"}},
      {{"--a", "auto", "auto"}, {"auto"}},
      {{"-c", "x=autos", "-c", "x='auto'"}, {"-c", "x=autos", "-c", "x='auto'"}},
      {{"--model", "auto ", "-C", "k=auto"}, {"--model", "auto ", "-C", "k=auto"}},
      {{"--x", "--y", "auto"}, {"--x"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_flags(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(ShellQuote, EscapesSingleQuotesOnly) {
  // An empty string still needs a pair of quotes, or the shell would see no argument at all.
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  EXPECT_EQ(shell_quote("'"), R"(''\''')");
  // Dollar signs, backslashes and double quotes have no special meaning inside single quotes, so
  // they pass through unescaped.
  EXPECT_EQ(shell_quote("$(x) \\ \""), "'$(x) \\ \"'");
}

TEST(PlanSpawn, RefusesNulBytes) {
  using namespace std::string_literals;
  SpawnRequest raw_arg = request(SessionKind::Raw);
  raw_arg.command = "/bin/rm";
  // The s suffix keeps the bytes after the NUL, which a plain literal would lose on conversion to
  // std::string. Read as a C string, this argument would end at "important" and name a different
  // file, hence refusal over truncation.
  raw_arg.args = {"important\0.bak"s};
  EXPECT_EQ(plan_error(raw_arg), "spawn argument contains a NUL byte");

  SpawnRequest raw_program = request(SessionKind::Raw);
  raw_program.command = "/bin/rm\0x"s;
  EXPECT_EQ(plan_error(raw_program), "spawn program contains a NUL byte");

  SpawnRequest shell = request(SessionKind::Shell);
  // The script is itself an argument to the shell, so the message speaks of an argument and not of
  // a command.
  shell.command = "ls\0; rm -rf x"s;
  EXPECT_EQ(plan_error(shell), "spawn argument contains a NUL byte");

  SpawnRequest codex = request(SessionKind::Codex);
  // The prompt gets its own message although it ends up inside the script argument, whereas a bad
  // flag below is reported as an argument.
  codex.prompt = "do\0this"s;
  EXPECT_EQ(plan_error(codex), "spawn prompt contains a NUL byte");

  SpawnRequest flag = request(SessionKind::Codex);
  flag.prompt = "p";
  flag.flags = {"--model\0"s};
  EXPECT_EQ(plan_error(flag), "spawn argument contains a NUL byte");

  SpawnRequest env_name = request(SessionKind::Shell);
  env_name.command = "env";
  // Names and values are both checked and share one message.
  env_name.env = {{"A\0B"s, "1"}};
  EXPECT_EQ(plan_error(env_name), "spawn environment contains a NUL byte");
  env_name.env = {{"A", "1\0"s}};
  EXPECT_EQ(plan_error(env_name), "spawn environment contains a NUL byte");

  SpawnRequest cwd = request(SessionKind::Shell);
  cwd.command = "pwd";
  cwd.cwd = "/tmp\0/x"s;
  EXPECT_EQ(plan_error(cwd), "spawn working directory contains a NUL byte");

  // The kind's own requirement is reported first.
  SpawnRequest missing = request(SessionKind::Raw);
  missing.prompt = "a\0b"s;
  EXPECT_EQ(plan_error(missing), "raw spawn requires command");
}

}  // namespace
}  // namespace vimo::runtime::spawn
