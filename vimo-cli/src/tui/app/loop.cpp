#include "vimo/tui/app/loop.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "vimo/cli.hpp"
#include "vimo/cli/stop_signals.hpp"
#include "vimo/error.hpp"
#include "vimo/io.hpp"
#include "vimo/runtime/profile.hpp"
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

void on_stop_overdue(int) {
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

// Once the terminal is back: the signal's default effect, as if it had never been caught.
void end_by_stop_signal() {
  if (g_stop_signal == 0) return;
  ::alarm(0);
  raise_stop_signal();
}

// Keys already waiting (a paste, typing during a reload) are handled together, so the frame
// is drawn once for them; this long at most, so a stream of keys still shows its progress.
constexpr auto kKeyBatch = std::chrono::milliseconds(100);

}  // namespace

void run_cycles(toolkit::Terminal& terminal, KeySource& keys, TuiApp& app) {
  DrawCache cache;
  for (;;) {
    if (g_stop_signal != 0) return;
    if (reload_due(app)) reload(app);
    if (g_stop_signal != 0) return;
    terminal.draw([&](toolkit::Frame& f) { draw(f, app, cache); });
    if (!keys.poll(kKeyPoll)) continue;
    const auto batch_end = Clock::now() + kKeyBatch;
    do {
      if (handle_key(app, keys.read()) == KeyOutcome::Quit) return;
    } while (g_stop_signal == 0 && Clock::now() < batch_end && keys.poll(std::chrono::milliseconds(0)));
  }
}

void run_app(toolkit::Terminal& terminal, KeySource& keys, std::string profile, runtime::client::RuntimeClient client) {
  TuiApp app(std::move(profile), std::move(client));
  // Unread settings stay at their defaults, and a change on the Settings page reads them first.
  try {
    load_settings(app);
  } catch (const Error&) {
  }
  app.mark_stale();
  run_cycles(terminal, keys, app);
}

namespace {

constexpr std::string_view kAbout = "Frelo terminal UI backed by the Vimo runtime daemon.";

int report(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  return 1;
}

// The terminal is taken only once the daemon answers, and given back on every way out.
void run_full_screen(const std::string& profile, runtime::client::RuntimeClient client) {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1)
    throw Error("vimo-tui needs a terminal: its standard input and output must be one, not a pipe or a file");
  toolkit::FullScreen screen(STDIN_FILENO, STDOUT_FILENO);
  {
    toolkit::AnsiBackend backend(STDOUT_FILENO);
    toolkit::Terminal terminal(backend);
    TerminalKeys keys(STDIN_FILENO);
    run_app(terminal, keys, profile, std::move(client));
  }
  screen.restore();
}

}  // namespace

int vimo_tui_main(int argc, char** argv) {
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
    runtime::client::RuntimeClient client = runtime::client::ensure_daemon(profile);
    // A terminal that goes away must fail the write, not kill the console mid-restore.
    io::ignore_broken_pipe();
    catch_console_stop_signals();
    run_full_screen(profile, std::move(client));
    end_by_stop_signal();
    return 0;
  } catch (const Error& e) {
    return report(e.report());
  } catch (const std::exception& e) {
    return report(e.what());
  }
}

}  // namespace vimo::cli::tui::app
