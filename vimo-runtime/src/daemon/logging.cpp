/*
 * Turns the daemon's events into text and writes them to standard output through one spdlog
 * logger. install has to run first: it takes the filter and the colour choice from the environment
 * and fills the process-wide Installed record, and until then emit drops what it is given. Each
 * event function builds its message and passes it to emit with a level; emit asks the filter and
 * then logs. The filter is a list of parsed directives, searched anew for each event.
 */
#include "logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "vimo/text.hpp"

namespace vimo::runtime::daemon::logging {

namespace {

// Ignores ASCII case. An unknown word gives nullopt, which Filter::parse takes as a possible
// target name when the word stands alone, but as an error after "=".
std::optional<Level> parse_level(std::string_view word) {
  const std::string w = text::ascii_lower(word);
  if (w == "trace") return Level::Trace;
  if (w == "debug") return Level::Debug;
  if (w == "info") return Level::Info;
  if (w == "warn") return Level::Warn;
  if (w == "error") return Level::Error;
  if (w == "off") return Level::Off;
  return std::nullopt;
}

// Refusing brackets, braces and blanks makes a directive in a richer syntax, such as "a[b]=info",
// fail the parse instead of becoming a target that matches nothing.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (const char c : target)
    if (c == '[' || c == ']' || c == '{' || c == '}' || c == '=' || c == ' ' || c == '\t') return false;
  return true;
}

// The line's level word, right-aligned in five columns.
class LevelWord : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // The starting word serves info and any level the switch does not name. Each word is five
    // characters wide, which keeps the messages aligned.
    std::string_view word = " INFO";
    switch (msg.level) {
      case spdlog::level::trace: word = "TRACE"; break;
      case spdlog::level::debug: word = "DEBUG"; break;
      case spdlog::level::warn: word = " WARN"; break;
      case spdlog::level::err:
      case spdlog::level::critical: word = "ERROR"; break;
      default: break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  // spdlog copies a pattern formatter by cloning its flags, so a custom flag has to supply a fresh
  // copy of itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

struct Installed {
  Filter filter = Filter::defaults();
  // Null until install has run; emit tests for that.
  std::shared_ptr<spdlog::logger> logger;
};

Installed& installed() {
  // Built on first use. install changes its members without a lock, so it has to finish before
  // other threads log.
  static Installed instance;
  return instance;
}

// A log file (where a client starts the daemon) gets plain text: escapes are for a terminal.
bool colour_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return (no_color == nullptr || *no_color == '\0') && ::isatty(STDOUT_FILENO) == 1;
}

std::shared_ptr<spdlog::sinks::sink> make_sink() {
  if (!colour_wanted()) return std::make_shared<spdlog::sinks::stdout_sink_mt>();
  // The terminal check is already done, so the sink is told to colour without making its own. Both
  // kinds of sink are the locking ones, so several threads may log at once.
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::always);
  sink->set_color(spdlog::level::info, sink->green);
  sink->set_color(spdlog::level::err, sink->red);
  return sink;
}

void emit(Level level, std::string_view message) {
  Installed& log = installed();
  // This is where events are filtered: the logger itself is set to let every level through.
  if (!log.logger || !log.filter.enabled(kTarget, level)) return;
  // The event functions use only Info, Warn and Error; another level would be written as info.
  const auto spd_level = level == Level::Error  ? spdlog::level::err
                         : level == Level::Warn ? spdlog::level::warn
                                                : spdlog::level::info;
  // The message is passed as an argument, not as the format, so braces in an error text or a path
  // stay as they are.
  log.logger->log(spd_level, "{}", message);
}

}  // namespace

// One bad item rejects the whole text, while empty items are skipped. Text with nothing but commas
// therefore parses, into a filter without directives that lets no event through.
std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  size_t start = 0;
  // The bound includes the size so that the last item, even an empty one, is handled; start then
  // passes the end. For "a=info,b", of length 8, start goes 0, 7, 9.
  while (start <= directives.size()) {
    size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view item = text::trim(directives.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Level words are tried first, so "info" alone sets a level for every target, while "vimod"
      // alone is a target with all its levels.
      if (const auto level = parse_level(item)) {
        filter.directives_.push_back({"", *level});
      } else if (valid_target(item)) {
        filter.directives_.push_back({std::string(item), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    // Blanks around "=" are not trimmed: "a = info" fails, because the target would end in a
    // space.
    const std::string_view target = item.substr(0, eq);
    const auto level = parse_level(item.substr(eq + 1));
    if (!level || !valid_target(target)) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

// The result is dereferenced unchecked, so this text must stay parsable. kTarget begins with
// "vimo_runtime", so its events pass from info upwards.
Filter Filter::defaults() { return *parse("vimo_runtime=info,vimod=info"); }

Filter Filter::from_env() {
  const char* value = std::getenv("SPDLOG_LEVEL");
  if (value == nullptr || !text::is_valid_utf8(value)) return defaults();
  auto parsed = parse(value);
  return parsed ? std::move(*parsed) : defaults();
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // A plain prefix test that knows no name boundaries: "vimo" matches kTarget as well. With
    // "info,vimo_runtime=warn", both directives match kTarget, the longer one decides, and an info
    // event is dropped.
    const bool matches = d.target.empty() || target.substr(0, d.target.size()) == d.target;
    if (!matches) continue;
    // The longest target decides; among equals (and bare levels) the last one given.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // The comparison relies on Level being declared from least to most severe. Off is the highest
  // value and needs its own test, so that nothing passes under it.
  return best && best->level != Level::Off && level >= best->level;
}

void install() {
  Installed& log = installed();
  log.filter = Filter::from_env();
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag is added before the pattern is set, because spdlog looks up custom flags while it
  // compiles the pattern. The literal Z is true only with the UTC time type chosen above. %^ and
  // %$ enclose the part that is coloured, here the level word alone.
  formatter->add_flag<LevelWord>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  auto logger = std::make_shared<spdlog::logger>("vimod", make_sink());
  logger->set_formatter(std::move(formatter));
  // spdlog's own default level would hide trace and debug before the filter's choice could count.
  logger->set_level(spdlog::level::trace);
  // stdout is often a file: every line must reach it at once.
  logger->flush_on(spdlog::level::trace);
  // Stored last, so emit finds either no logger or one fully set up.
  log.logger = std::move(logger);
}

void listening(std::string_view profile, std::string_view socket, std::string_view db) {
  emit(Level::Info, "vimod listening profile=" + std::string(profile) + " socket=" + std::string(socket) +
                        " db=" + std::string(db));
}

void client_failed(std::string_view err) { emit(Level::Error, "runtime client failed err=" + std::string(err)); }

void client_left(std::string_view kind) {
  emit(Level::Info, "client left before its reply kind=" + std::string(kind));
}

void reply_not_read(std::string_view kind) {
  emit(Level::Warn, "client did not read its reply within 10 s kind=" + std::string(kind));
}

void ctrl_c_failed(std::string_view err) {
  emit(Level::Error, "ctrl-c signal listener failed err=" + std::string(err));
}

}  // namespace vimo::runtime::daemon::logging

namespace vimo::runtime::daemon::logging {

void relay_dropped(std::string_view executioner_id, std::string_view advisor_id) {
  emit(Level::Warn, "advisor relay report dropped executioner_id=" + std::string(executioner_id) +
                        " advisor_id=" + std::string(advisor_id));
}

void output_held(std::string_view session_id, std::string_view err) {
  emit(Level::Warn,
       "cannot store the output of session " + std::string(session_id) + ": " + std::string(err) + "; holding it");
}

void output_resumed(std::string_view session_id) {
  emit(Level::Info, "storing the output of session " + std::string(session_id) + " again");
}

void records_held(std::string_view session_id, std::string_view err) {
  emit(Level::Warn,
       "cannot store the records of session " + std::string(session_id) + ": " + std::string(err) + "; holding them");
}

void records_resumed(std::string_view session_id) {
  emit(Level::Info, "storing the records of session " + std::string(session_id) + " again");
}

// An error, where output_held is a warning: held output may still reach the store, these bytes did
// not.
void output_lost(std::string_view session_id, uint64_t bytes) {
  emit(Level::Error, "could not store " + std::to_string(bytes) + " bytes of the output of session " +
                         std::string(session_id));
}

void records_lost(std::string_view session_id, size_t records) {
  emit(Level::Error,
       "could not store " + std::to_string(records) + " records of session " + std::string(session_id));
}

void recorder_failed(std::string_view err) { emit(Level::Error, "output recorder failed err=" + std::string(err)); }

void session_failed(std::string_view session_id, std::string_view err) {
  emit(Level::Error, "session reader failed session_id=" + std::string(session_id) + " err=" + std::string(err));
}

namespace {
// Joins the ids with commas and no spaces, so that the list stays one field: 12 and 40 give
// "12,40". An empty list gives an empty field.
std::string pid_list(const std::vector<int>& pids) {
  std::string text;
  for (const int pid : pids) text += (text.empty() ? "" : ",") + std::to_string(pid);
  return text;
}
}  // namespace

void processes_outlived(std::string_view session_id, const std::vector<int>& pids) {
  emit(Level::Error, "processes of the session outlived its stop session_id=" + std::string(session_id) +
                         " pids=" + pid_list(pids));
}

void processes_left_alone(std::string_view session_id, const std::vector<int>& pids) {
  emit(Level::Warn,
       "processes of a session left live were left alone, they cannot be told from another's session_id=" +
           std::string(session_id) + " pids=" + pid_list(pids));
}

void daemons_spared(std::string_view session_id, const std::vector<int>& pids) {
  emit(Level::Warn, "daemons inside a session left live were left running, they serve sessions of their own session_id=" +
                        std::string(session_id) + " pids=" + pid_list(pids));
}

void answers_dropped(std::string_view session_id) {
  emit(Level::Warn, "terminal answers dropped, the program did not read them session_id=" + std::string(session_id));
}

// `what` is set after "the", so callers pass a noun for the record.
void record_lost(std::string_view session_id, std::string_view what, std::string_view err) {
  emit(Level::Error, "could not store the " + std::string(what) + " of session " + std::string(session_id) +
                         " err=" + std::string(err));
}

void held_records_spooled(std::string_view file, size_t records) {
  emit(Level::Warn, "the store refused " + std::to_string(records) + " final records; kept in " + std::string(file) +
                        " for the next start");
}

void held_records_applied(size_t records) {
  emit(Level::Info, "stored " + std::to_string(records) + " final records kept by the last daemon");
}

void held_records_waiting(std::string_view err) {
  emit(Level::Warn, "the store still refuses the final records kept by the last daemon err=" + std::string(err) +
                        "; kept for the next start");
}

void held_records_applied_before(std::string_view file) {
  emit(Level::Info, "the final records kept in " + std::string(file) + " were stored before; removed the file");
}

void held_records_no_room(std::string_view file, std::string_view err) {
  emit(Level::Warn, "cannot reserve room to keep final records in " + std::string(file) + " err=" + std::string(err) +
                        "; a request whose record the store refuses says it is not yet kept");
}

// Serves reading and writing alike; keep_unapplied_records reports any standard exception of its
// start-up step through it.
void held_records_unread(std::string_view file, std::string_view err) {
  emit(Level::Error, "could not read or write the final records kept in " + std::string(file) + " err=" +
                         std::string(err));
}

// `why` stands in the brackets and `done` ends the sentence, so callers word both as fragments
// that fit there.
void held_records_corrupt(std::string_view file, std::string_view why, std::string_view done) {
  emit(Level::Error, "the final records kept in " + std::string(file) + " cannot be read (" + std::string(why) +
                         "); " + std::string(done));
}

}  // namespace vimo::runtime::daemon::logging
