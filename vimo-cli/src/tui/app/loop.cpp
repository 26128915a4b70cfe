#include "vimo/tui/app/loop.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>


#include "vimo/cli.hpp"
#include "vimo/cli/stop_signals.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/runtime/profile.hpp"
#include "vimo/text.hpp"
#include "vimo/tui/app/draw.hpp"
#include "vimo/tui/app/keys.hpp"
#include "vimo/tui/app/reload.hpp"
#include "vimo/tui/toolkit/ansi.hpp"

namespace vimo::cli::tui::app {

namespace {

// A termination signal ends the loop like a quit key, so the terminal is restored before the
// signal takes its ordinary effect. Should the loop not get there within a second (a request
// that cannot see the signal), the alarm restores the terminal from its handler and lets the
// signal take effect there.
constexpr unsigned kStopGraceSeconds = 1;

void start_grace_alarm() { ::alarm(kStopGraceSeconds); }

// Only the alarm of a stop: a stray SIGALRM neither gives the terminal back under a console
// that goes on nor ends it.
void on_stop_overdue(int) {
  if (g_stop_signal == 0) return;
  toolkit::restore_from_signal_handler();
  raise_stop_signal();
}

void catch_console_stop_signals() {
  catch_stop_signals({SIGTERM, SIGHUP, SIGINT, SIGQUIT}, start_grace_alarm);
  struct sigaction sa {};
  sa.sa_handler = on_stop_overdue;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
}

// The console ends, giving the terminal back, when the process that started it dies (a killed
// `vimo` launcher), also when that happened before this was set: the parent has changed then.
void end_with_parent(pid_t parent_at_start) {
  ::prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (::getppid() != parent_at_start) ::raise(SIGHUP);
}

// Once the terminal is back: the signal's default effect, as if it had never been caught.
void end_by_stop_signal() {
  if (g_stop_signal == 0) return;
  ::alarm(0);
  raise_stop_signal();
}

int end_quietly() {
  end_by_stop_signal();
  return 1;
}

// Keys already waiting (a paste, typing during a reload) are handled together, so the frame
// is drawn once for them; this long at most, so a stream of keys still shows its progress.
constexpr auto kKeyBatch = std::chrono::milliseconds(100);

// The wake-up to wait on beside the keys while an action or a reload is out, else -1.
int wake_fd(const TuiApp& app) {
  const bool out = app.action || !app.let_go.empty() || app.reloading;
  return out && app.wakeup ? app.wakeup->fd() : -1;
}

// Draws; keys act on what the frame shows once all of it is on the terminal, and on nothing
// while the terminal has not taken it. A key already waiting then was read before the frame.
void draw_frame(toolkit::Terminal& terminal, KeySource& keys, TuiApp& app, DrawCache& cache) {
  terminal.draw([&](toolkit::Frame& f) { draw(f, app, cache); });
  app.shown_offset = cache.shown_offset;
  const ShownFrame shown = terminal.caught_up() ? cache.shown : ShownFrame{};
  const bool asks_now = shown.question && app.question && !app.question->asked;
  frame_written(app, shown, asks_now && keys.poll(std::chrono::milliseconds(0), -1));
}

// Draws, then waits for keys (or for what runs beside the loop) and handles those waiting, up
// to a key that changes what the next one would act on: that change is drawn first, the keys
// after it staying queued. False when a key asked to quit.
bool draw_and_take_keys(toolkit::Terminal& terminal, KeySource& keys, TuiApp& app, DrawCache& cache) {
  draw_frame(terminal, keys, app, cache);
  if (!keys.poll(kKeyPoll, wake_fd(app))) return true;
  const auto batch_end = Clock::now() + kKeyBatch;
  do {
    const KeyAction action = action_for_key(app, keys.read());
    if (perform(app, action) == KeyOutcome::Quit) return false;
    if (changes_what_keys_act_on(action)) break;
  } while (g_stop_signal == 0 && Clock::now() < batch_end && keys.poll(std::chrono::milliseconds(0), -1));
  return true;
}

// Quitting waits this long at most for the actions the console took (F25's bound on the daemon).
constexpr auto kQuitWait = std::chrono::milliseconds(1000);

// The console ends once what it took is done: the actions out, let go ones too, are waited for
// within the bound, the frame saying so; the lines say which were not carried out.
std::vector<std::string> finish_taken(toolkit::Terminal& terminal, KeySource& keys, TuiApp& app, DrawCache& cache) {
  std::vector<std::shared_ptr<ActionInFlight>> taken = app.let_go;
  if (app.action) taken.insert(taken.begin(), app.action);
  if (taken.empty()) return {};
  const auto until = Clock::now() + kQuitWait;
  app.question.reset();
  app.state.status = std::string(kQuittingAfterAnswers);
  try {
    draw_frame(terminal, keys, app, cache);
  } catch (const Error&) {
    // The wait is for the daemon, whatever became of the terminal.
  }
  std::vector<std::string> lines;
  for (const auto& job : taken) {
    if (g_stop_signal == 0) job->wait_for(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), std::chrono::milliseconds(0)));
    if (auto line = outcome_at_quit(*job)) lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace

std::vector<std::string> run_cycles(toolkit::Terminal& terminal, KeySource& keys, TuiApp& app) {
  if (!app.wakeup) app.wakeup = std::make_shared<Wakeup>();
  DrawCache cache;
  for (;;) {
    if (g_stop_signal != 0) return {};
    // Taken back before looking, so an end that comes after the look wakes the next wait.
    app.wakeup->clear();
    // An answer first: the reload it asks for starts in this same turn.
    settle_pending(app);
    settle_reload(app);
    if (!draw_and_take_keys(terminal, keys, app, cache)) return finish_taken(terminal, keys, app, cache);
  }
}

namespace {

// Unread settings stay at their defaults, and a change on the Settings page reads them first.
void try_load_settings(TuiApp& app) {
  try {
    load_settings(app);
  } catch (const Error&) {
  }
}

std::vector<std::string> start_and_run(toolkit::Terminal& terminal, KeySource& keys, TuiApp& app) {
  try_load_settings(app);
  app.mark_stale();
  return run_cycles(terminal, keys, app);
}

// Reaches the daemon, starting it when none answers, and reads the settings, off the loop:
// meanwhile the frame says what the console waits for, and keys are handled as ever (an action
// is refused, as while any other waits). False when the console was quit first; throws the
// client's error when the daemon cannot be reached.
bool wait_for_runtime(toolkit::Terminal& terminal, KeySource& keys, TuiApp& app) {
  app.wakeup = std::make_shared<Wakeup>();
  const std::string waiting = "Waiting for the Vimo runtime at " + text::lossy_utf8(app.client.paths().socket.native());
  app.action = ActionInFlight::start(
      app, "Reaching the Vimo runtime",
      [](TuiApp& w) {
        // Quitting is open all along, so a daemon slow to start on a loaded machine is waited for.
        w.client = runtime::client::ensure_daemon(w.profile, runtime::client::StartWait::UntilItSpeaks);
        try_load_settings(w);
        return std::string();
      },
      ActionInFlight::Options{.text = std::nullopt, .can_be_let_go = false});
  const std::shared_ptr<ActionInFlight> reached = app.action;
  reached->waiting_status = waiting;
  app.state.status = waiting;
  DrawCache cache;
  for (;;) {
    if (g_stop_signal != 0) return false;
    app.wakeup->clear();
    if (reached->wait_for(std::chrono::milliseconds(0))) break;
    if (!draw_and_take_keys(terminal, keys, app, cache)) return false;
  }
  app.action.reset();
  if (!reached->ok()) throw Error(reached->text());
  const TuiApp& w = reached->work();
  app.client = w.client;
  app.settings = w.settings;
  app.stored_settings = w.stored_settings;
  app.settings_array_form = w.settings_array_form;
  app.settings_loaded = w.settings_loaded;
  if (app.state.status == waiting) app.state.status = w.state.status;
  return true;
}

}  // namespace

std::vector<std::string> run_app(toolkit::Terminal& terminal, KeySource& keys, std::string profile,
                                 runtime::client::RuntimeClient client) {
  TuiApp app(std::move(profile), std::move(client));
  return start_and_run(terminal, keys, app);
}

std::vector<std::string> run_console(toolkit::Terminal& terminal, KeySource& keys, std::string profile) {
  TuiApp app(profile, runtime::client::RuntimeClient::create(profile));
  if (!wait_for_runtime(terminal, keys, app)) return {};
  app.mark_stale();
  return run_cycles(terminal, keys, app);
}

namespace {

constexpr std::string_view kAbout = "Frelo terminal UI backed by the Vimo runtime daemon.";

// Standard error is most often the terminal, which may have stopped reading: the line gets
// what it can take within a bound, so the console still ends.
constexpr std::chrono::milliseconds kReportBound{500};

int report(const std::string& text) {
  try {
    io::write_shared_until(STDERR_FILENO, "Error: " + text + "\n", Deadline{Deadline::Clock::now() + kReportBound});
  } catch (const Error&) {
  }
  return 1;
}

// The terminal went away with the one who held it: a hang-up, or the launcher died and its
// shell took the terminal back. The failures that follow (reading it gives EIO) are no news.
bool terminal_lost(pid_t parent_at_start) { return g_stop_signal == SIGHUP || ::getppid() != parent_at_start; }

// The terminal is given back on every way out. Returns what the console took and could not
// carry out, for after the restore.
std::vector<std::string> run_full_screen(const std::string& profile) {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1)
    throw Error("vimo-tui needs a terminal: its standard input and output must be one, not a pipe or a file");
  toolkit::FullScreen screen(STDIN_FILENO, STDOUT_FILENO);
  std::vector<std::string> not_done;
  {
    toolkit::AnsiBackend backend(STDOUT_FILENO, &g_stop_signal);
    toolkit::Terminal terminal(backend);
    TerminalKeys keys(STDIN_FILENO);
    not_done = run_console(terminal, keys, profile);
  }
  screen.restore();
  return not_done;
}

}  // namespace

int vimo_tui_main(int argc, char** argv) {
  // A terminal that goes away, or a file-size limit, must fail the write, not kill the console
  // mid-restore.
  io::ignore_write_signals();
  const pid_t parent_at_start = ::getppid();
  cli::Command cmd("vimo-tui");
  cmd.about(std::string(kAbout));
  cmd.option("profile", "PROFILE");
  const cli::Outcome outcome = cli::parse(cmd, argc, argv);
  if (const auto* exit = std::get_if<cli::Exit>(&outcome)) return cli::print_exit(*exit);
  const cli::Matches& m = std::get<cli::Matches>(outcome);
  const std::optional<std::string> explicit_profile = m.value("profile");

  try {
    const std::string profile = runtime::profile::profile_from_env(
        explicit_profile ? std::optional<std::string_view>(*explicit_profile) : std::nullopt);
    catch_console_stop_signals();
    end_with_parent(parent_at_start);
    const std::vector<std::string> not_done = run_full_screen(profile);
    end_by_stop_signal();
    std::string lines;
    for (const std::string& line : not_done) lines += (lines.empty() ? "" : "\nError: ") + line;
    return lines.empty() ? 0 : report(lines);
  } catch (const Error& e) {
    if (terminal_lost(parent_at_start)) return end_quietly();
    report(e.report());
    return end_quietly();
  } catch (const std::exception& e) {
    if (terminal_lost(parent_at_start)) return end_quietly();
    report(e.what());
    return end_quietly();
  }
}

}  // namespace vimo::cli::tui::app
