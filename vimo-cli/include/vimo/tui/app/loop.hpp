#pragma once
// The console's event loop and its entry: start-up, the terminal, the cycle of reload,
// draw and key, and the restore of the terminal on every way out.
#include <chrono>
#include <string>
#include <vector>

#include "vimo/runtime/client.hpp"
#include "vimo/tui/app/app.hpp"
#include "vimo/tui/toolkit/keys.hpp"
#include "vimo/tui/toolkit/terminal.hpp"

namespace vimo::cli::tui::app {

inline constexpr std::chrono::milliseconds kKeyPoll{120};

// Where key events come from: the terminal, or a script in tests.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // True when a key event is ready within `timeout`; false sooner when `wake_fd` (unless -1)
  // becomes readable or a caught signal comes.
  virtual bool poll(std::chrono::milliseconds timeout, int wake_fd) = 0;
  virtual toolkit::KeyEvent read() = 0;
};

class TerminalKeys : public KeySource {
 public:
  explicit TerminalKeys(int fd) : reader_(fd) {}
  bool poll(std::chrono::milliseconds timeout, int wake_fd) override { return reader_.poll(timeout, wake_fd); }
  toolkit::KeyEvent read() override { return reader_.read(); }

 private:
  toolkit::InputReader reader_;
};

// Runs cycles on `app` until a key asks to quit or a stop signal came; terminal failures are
// thrown as vimo::Error. Keys already waiting are handled before the next frame is drawn, up to
// one that changes what a later key acts on. A quit waits, within a bound, for the actions
// taken; returns a line for each that was not (or may not have been) carried out.
std::vector<std::string> run_cycles(toolkit::Terminal& terminal, KeySource& keys, TuiApp& app);

// Loads the settings once, then runs the cycles.
std::vector<std::string> run_app(toolkit::Terminal& terminal, KeySource& keys, std::string profile,
                                 runtime::client::RuntimeClient client);

// The program's loop: first reaches the profile's daemon (starting it when none answers) while
// the frame says so and quitting works, then as run_app. Throws the client's error when the
// daemon cannot be reached.
std::vector<std::string> run_console(toolkit::Terminal& terminal, KeySource& keys, std::string profile);

// The program: command line, daemon, terminal, loop. Returns the exit status.
int vimo_tui_main(int argc, char** argv);

}  // namespace vimo::cli::tui::app
