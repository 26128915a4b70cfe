// "/dispatch": propose, list, inspect, accept and reject the daemon's Dispatch runs.
#include <chrono>

#include "tui/app/command_support.hpp"
#include "vimo/error.hpp"
#include "vimo/json.hpp"
#include "vimo/text.hpp"
#include "vimo/tui/app/commands.hpp"

namespace vimo::cli::tui::app {

using json::Value;

// An id inside `run` wins over run_id, even when it is not a string; the reply then names just
// "run". An id "abcdef123456" is shown as "abcdef12".
std::string response_run_id(const Value& data) {
  const Value* run = json::object_member(data, "run");
  const Value* id = run ? json::member(*run, "id") : nullptr;
  if (!id) id = json::member(data, "run_id");
  return id && id->is_string() ? first_chars(id->get_ref<const std::string&>(), 8) : "run";
}

// Takes everything after the first --reason, later flags included. A missing flag and a flag with
// nothing after it both give "", which reject_run answers with its usage text.
std::string reason_after_flag(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] == "--reason") return join_words(words, i + 1);
  return "";
}

namespace {

constexpr size_t kFeatureChars = 60;

std::string pad_chars(std::string_view s, size_t width) {
  std::string out(s);
  // Counts characters, not bytes, so text with multi-byte characters still lines up. Longer text
  // is left whole and pushes the next column right.
  for (size_t n = vimo::text::char_count(s); n < width; ++n) out += ' ';
  return out;
}

// The brief's first line, trimmed and cut; "Dispatch" when empty.
std::string feature_of(std::string_view brief) {
  std::string_view line = brief.substr(0, brief.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Trimmed before the cut, so leading space uses up none of the 60 characters.
  const std::string feature = first_chars(vimo::text::trim(line), kFeatureChars);
  return feature.empty() ? "Dispatch" : feature;
}

// The active project comes first, then the one selected on the Projects page, then the working
// directory; if that cannot be read, the daemon gets null.
Value dispatch_project(const TuiApp& app) {
  if (app.active_project_root) return *app.active_project_root;
  if (app.project_selected < app.projects.size()) return app.projects[app.project_selected].root;
  return text_or_null(current_dir_text());
}

std::string coordinator_todo_id() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before the epoch gives "tui-0" instead of a negative number.
  return "tui-" + std::to_string(ns < 0 ? 0 : ns);
}

std::string start_run(TuiApp& app, const std::vector<std::string>& words) {
  std::string mode = "sequential";
  std::string layout = "grid";
  std::vector<std::string> brief_words;
  // Starts at 1 because words[0] is "start". Flags may stand anywhere among the words: "start
  // --type wave fix login" gives mode "wave" and the brief "fix login".
  for (size_t i = 1; i < words.size(); ++i) {
    // A flag that is the last word has no value to take and becomes part of the brief.
    const bool has_value = i + 1 < words.size();
    if (words[i] == "--type" && has_value) {
      // ++i steps over the value so that it does not land in the brief. A value other than "wave"
      // means sequential, just as an unknown layout below means grid.
      mode = vimo::text::ascii_lower(words[++i]) == "wave" ? "wave" : "sequential";
    } else if (words[i] == "--layout" && has_value) {
      layout = vimo::text::ascii_lower(words[++i]) == "kanban" ? "kanban" : "grid";
    } else {
      brief_words.push_back(words[i]);
    }
  }
  const std::string brief = join_words(brief_words);
  if (brief.empty()) return "Usage: /dispatch start --type wave --layout grid <brief>";
  const std::string feature = feature_of(brief);
  const Value payload{{"kind", "dispatch"},
                      {"project", dispatch_project(app)},
                      {"feature", feature},
                      {"task", brief},
                      {"mode", mode},
                      {"layout", layout},
                      {"engine", std::string(model::engine_name(app.settings.default_engine))},
                      {"coordinator_todo_id", coordinator_todo_id()},
                      {"label", feature}};
  return "Dispatch proposed " + response_run_id(call_data(app, "workflow.propose", payload));
}

std::string run_line(const Value& run) {
  const auto id = json::string_member(run, "id");
  // The widths fit the longest defaults and choices of start_run: "sequential" has 10 characters
  // and "kanban" 6. Missing members get a default, so an incomplete run still has its line.
  return first_chars(id.value_or(""), 8) + "  " + pad_chars(json::string_member_or(run, "state", "drafting"), 12) + " " +
         pad_chars(json::string_member_or(run, "mode", "sequential"), 10) + " " + pad_chars(json::string_member_or(run, "layout", "grid"), 6) +
         " " + json::string_member_or(run, "feature", "Untitled");
}

std::string list_runs(TuiApp& app) {
  const Value data = call_data(app, "workflow.list", Value{{"kind", "dispatch"}});
  const Value* runs = json::array_member(data, "runs");
  if (!runs || runs->empty()) return "No Dispatch runs.";
  std::string out;
  for (size_t i = 0; i < runs->size(); ++i) {
    if (i > 0) out += '\n';
    out += run_line((*runs)[i]);
  }
  return out;
}

// The run a typed id names: the id itself, or the one run of the console's Dispatch run list
// whose id begins with it (the short ids the console shows). Anything else goes to the daemon
// as typed.
std::string resolve_run_id(const TuiApp& app, const std::string& typed) {
  // These views point into the rows' targets, so the rows must not change before the result is
  // copied out.
  std::vector<std::string_view> matches;
  for (const model::TuiRow& row : app.state.rows) {
    if (row.kind != model::RowKind::Dispatch || !row.target) continue;
    // An exact id returns at once, even after longer ids have matched: with rows "abc" and "ab",
    // typing "ab" means "ab" and is not ambiguous.
    if (*row.target == typed) return typed;
    if (row.target->starts_with(typed)) matches.push_back(*row.target);
  }
  // With ids "a1b2" and "a1c3", "a1" matches both and throws before any request is sent, while
  // "a1b" resolves to "a1b2".
  if (matches.size() > 1) {
    std::string named;
    for (const std::string_view id : matches) named.append(named.empty() ? "" : ", ").append(id);
    throw Error("Run id " + typed + " matches " + std::to_string(matches.size()) + " Dispatch runs: " + named + ".");
  }
  return matches.empty() ? typed : std::string(matches[0]);
}

std::string run_status(TuiApp& app, const std::string& typed) {
  const Value data = call_data(app, "workflow.status", Value{{"run_id", resolve_run_id(app, typed)}});
  // No data prints as {}. The replace handler puts a substitute character where a string holds
  // invalid UTF-8; the default handler would throw.
  return (data.is_null() ? Value::object() : data).dump(2, ' ', false, Value::error_handler_t::replace);
}

std::string crafted_plan(TuiApp& app, const std::string& typed) {
  const Value data = call_data(app, "workflow.crafted", Value{{"run_id", resolve_run_id(app, typed)}});
  return std::string(json::string_member(data, "crafted").value_or(""));
}

std::string accept_run(TuiApp& app, const std::vector<std::string>& words) {
  // Words after the id form the note; without them the daemon gets null, not an empty string.
  const Value note = words.size() > 2 ? Value(join_words(words, 2)) : Value();
  const std::string run_id = resolve_run_id(app, words[1]);
  return "Dispatch accepted " + response_run_id(call_data(app, "workflow.accept", Value{{"note", note}, {"run_id", run_id}}));
}

std::string reject_run(TuiApp& app, const std::vector<std::string>& words) {
  constexpr std::string_view usage = "Usage: /dispatch reject <run_id> --reason <text>";
  if (words.size() < 2) return std::string(usage);
  // The size check above makes begin() + 2 valid. The flag is looked for only after the run id.
  const std::string reason = reason_after_flag(std::vector<std::string>(words.begin() + 2, words.end()));
  if (reason.empty()) return std::string(usage);
  const std::string run_id = resolve_run_id(app, words[1]);
  call_data(app, "workflow.reject", Value{{"reason", reason}, {"run_id", run_id}});
  return "Dispatch rejected " + first_chars(run_id, 8);
}

}  // namespace

std::string run_dispatch_command(TuiApp& app, std::string_view rest) {
  const std::vector<std::string> words = split_words(rest);
  const std::string sub = words.empty() ? "" : words[0];
  // status, crafted and accept read words[1], so the id is checked here before they are called;
  // start and reject check their own words.
  const bool has_id = words.size() >= 2;
  if (sub == "start") return start_run(app, words);
  if (sub == "list") return list_runs(app);
  if (sub == "status") return has_id ? run_status(app, words[1]) : "Usage: /dispatch status <run_id>";
  if (sub == "crafted") return has_id ? crafted_plan(app, words[1]) : "Usage: /dispatch crafted <run_id>";
  if (sub == "accept") return has_id ? accept_run(app, words) : "Usage: /dispatch accept <run_id>";
  if (sub == "reject") return reject_run(app, words);
  return "Usage: /dispatch start|list|status|crafted|accept|reject";
}

}  // namespace vimo::cli::tui::app
