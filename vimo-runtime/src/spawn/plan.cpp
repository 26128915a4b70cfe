// Turning a spawn request into the program, arguments, title and size of a session.
#include <algorithm>

#include "vimo/error.hpp"
#include "vimo/runtime/spawn.hpp"
#include "vimo/text.hpp"

namespace vimo::runtime::spawn {

namespace {

constexpr size_t kTitleMaxBytes = 80;
// Leaves room for the three dots within the 80 bytes.
constexpr size_t kTitleCutBytes = 77;
constexpr std::string_view kShell = "/bin/zsh";

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// The trimmed first line of the trimmed prompt; a CR before the line feed goes with it.
std::string_view first_line(std::string_view prompt) {
  std::string_view line = text::trim(prompt);
  if (const size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return text::trim(line);
}

// At most 80 bytes; a longer line keeps its first 77 bytes, backed up to a character start.
std::string shorten_title(std::string_view line) {
  if (line.size() <= kTitleMaxBytes) return std::string(line);
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts at
  // byte 76, byte 77 is a continuation, the cut moves back to 76 and the title has 79 bytes with
  // its dots.
  size_t cut = kTitleCutBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "...";
}

// With -l zsh runs as a login shell and reads the login startup files; -c makes the next argument
// the script.
std::vector<std::string> shell_args(std::string script) { return {"-l", "-c", std::move(script)}; }

// No shell is involved, so the arguments need no quoting and spaces or dollar signs in them stay
// as they are.
void plan_raw(SpawnRequest& request, SpawnPlan& plan) {
  if (!request.command) throw Error("raw spawn requires command");
  plan.program = std::move(*request.command);
  plan.args = std::move(request.args);
}

void plan_shell(SpawnRequest& request, SpawnPlan& plan) {
  // A command given, even a blank one, wins over the prompt.
  std::string script = request.command ? std::move(*request.command) : request.prompt.value_or("");
  if (is_blank(script)) throw Error("shell spawn requires command or prompt");
  plan.program = kShell;
  plan.args = shell_args(std::move(script));
}

// Builds one shell line with every flag and the prompt quoted: the flags --model and x with the
// prompt "it's" give codex '--model' 'x' 'it'\''s'. The request's command and args are not used.
void plan_codex(SpawnRequest& request, SpawnPlan& plan) {
  if (!request.prompt || is_blank(*request.prompt)) throw Error("codex spawn requires prompt");
  std::string line = "codex";
  for (const std::string& flag : sanitize_flags(std::move(request.flags))) line += " " + shell_quote(flag);
  line += " " + shell_quote(*request.prompt);
  plan.program = kShell;
  plan.args = shell_args(std::move(line));
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// exec and chdir take C strings: a NUL would silently cut the text and change what runs.
void refuse_nul_bytes(const std::optional<std::string>& prompt, const SpawnPlan& plan) {
  // Checked apart from the arguments because a plan may leave the prompt out, as when a shell
  // command wins over it.
  if (prompt && has_nul(*prompt)) throw Error("spawn prompt contains a NUL byte");
  if (has_nul(plan.program)) throw Error("spawn program contains a NUL byte");
  for (const std::string& arg : plan.args)
    if (has_nul(arg)) throw Error("spawn argument contains a NUL byte");
  for (const auto& [name, value] : plan.env)
    if (has_nul(name) || has_nul(value)) throw Error("spawn environment contains a NUL byte");
  if (plan.cwd && has_nul(*plan.cwd)) throw Error("spawn working directory contains a NUL byte");
}

}  // namespace

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing the string, adding an escaped quote and opening it again. Empty text becomes '',
// which keeps it as an argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

// Drops two-element settings whose value is auto and keeps the rest in order: --mode, auto, -c,
// x=auto, --full leaves only --full. A last flag with nothing after it is kept.
std::vector<std::string> sanitize_flags(std::vector<std::string> flags) {
  auto sets_auto_option = [](std::string_view setting) {
    return setting.ends_with("=\"auto\"") || setting.ends_with("=auto");
  };
  std::vector<std::string> kept;
  for (size_t i = 0; i < flags.size(); ++i) {
    const bool has_next = i + 1 < flags.size();
    if (has_next && flags[i].starts_with("--") && flags[i + 1] == "auto") {
      // Together with the loop's own increment this skips both the flag and its value.
      ++i;
    } else if (has_next && flags[i] == "-c" && sets_auto_option(flags[i + 1])) {
      ++i;
    } else {
      kept.push_back(std::move(flags[i]));
    }
  }
  return kept;
}

// A given title is used unchanged, even an empty one. Next comes the prompt, even where a shell
// command is what runs; only a title from the prompt is shortened.
std::string plan_title(const SpawnRequest& request) {
  if (request.title) return *request.title;
  if (request.prompt && !is_blank(*request.prompt)) return shorten_title(first_line(*request.prompt));
  if (!request.command) return "Vimo session";
  // A raw program's title is its whole command line, as a shell command's is.
  std::string title = *request.command;
  if (request.engine == SessionKind::Raw)
    for (const std::string& arg : request.args) title += " " + arg;
  return title;
}

SpawnPlan plan_spawn(SpawnRequest request) {
  SpawnPlan plan;
  // Copied, because project_root is moved into the plan further down.
  plan.cwd = request.cwd ? request.cwd : request.project_root;
  // Must come before the switch, whose planners move the command and args out of the request.
  plan.title = plan_title(request);
  plan.kind = request.engine;
  switch (request.engine) {
    case SessionKind::Raw: plan_raw(request, plan); break;
    case SessionKind::Shell: plan_shell(request, plan); break;
    case SessionKind::Codex: plan_codex(request, plan); break;
  }
  // A size out of range is pulled to the nearest limit and not refused.
  plan.cols = std::clamp(request.cols, kMinCols, kMaxCols);
  plan.rows = std::clamp(request.rows, kMinRows, kMaxRows);
  plan.env = std::move(request.env);
  plan.project_id = std::move(request.project_id);
  plan.project_root = std::move(request.project_root);
  plan.agent_name = std::move(request.agent_name);
  plan.team_name = std::move(request.team_name);
  // Runs last so that it sees the finished plan, with the program, arguments and environment in
  // place.
  refuse_nul_bytes(request.prompt, plan);
  return plan;
}

}  // namespace vimo::runtime::spawn
