#pragma once
// The real terminal: raw mode, the alternate screen, the cursor and the size, over file
// descriptors. Every failure is a vimo::Error.
#include <termios.h>

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <string_view>

#include "vimo/io.hpp"
#include "vimo/tui/toolkit/terminal.hpp"

namespace vimo::cli::tui::toolkit {

inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
// A paste then comes between marks, as text, not as the keys it holds (its line breaks would
// read as Enter).
inline constexpr std::string_view kEnableBracketedPaste = "\x1b[?2004h";
inline constexpr std::string_view kDisableBracketedPaste = "\x1b[?2004l";
// What gives the terminal back the modes the console turns on, in the order they are undone. The
// console writes them on each of its ways out, and the launcher writes them for a console that
// died unable to.
inline constexpr std::array<std::string_view, 3> kModesOff = {kDisableBracketedPaste, kLeaveAlternateScreen,
                                                              kShowCursor};

// Writes kModesOff to the terminal `fd`, waiting at most `bound` for it to take them. A terminal
// that does not take them in time (it has stopped reading) has the output it holds dropped, the
// frames of a console that ends, and gets them once more within `bound`, so they are what it
// reads next; only while this process group holds the terminal. Throws io::IoError (timed out)
// when they still do not fit, or the write's error.
void write_modes_off(int fd, std::chrono::milliseconds bound);

// The size of the terminal on `fd` (TIOCGWINSZ).
Size terminal_size(int fd);

// Raw mode on `fd` while the guard lives: the attributes found are restored by restore() or,
// failing that, by the destructor.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // Restores the saved attributes once; later calls do nothing.
  void restore();
  bool active() const { return active_; }
  const termios& saved() const { return saved_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// The console's hold on the terminal: raw mode on `in_fd`, then the alternate screen and
// bracketed paste on `out_fd`. A step that fails undoes the ones before it. restore() leaves
// raw mode and writes kModesOff (write_modes_off), attempting both and throwing the first failure; the
// destructor restores too when restore() was not called (an exception path).
// Once another process group holds the terminal (a shell that took it back), its modes are
// left as it set them, and it is asked to redraw (SIGWINCH). No restore step blocks: the
// sequences are written within kRestoreWriteBound, twice at most (write_modes_off).
class FullScreen {
 public:
  static constexpr std::chrono::milliseconds kRestoreWriteBound{300};

  FullScreen(int in_fd, int out_fd);
  ~FullScreen();
  FullScreen(const FullScreen&) = delete;
  FullScreen& operator=(const FullScreen&) = delete;

  void restore();

 private:
  RawMode raw_;
  int in_fd_;
  int out_fd_;
  bool active_ = false;
};

// Narrows the window on `fd` by a column, runs `between`, and puts the size read first back,
// unless the window was resized meanwhile (then the newer size stays). Programs redraw on the
// change (SIGWINCH); nothing happens to a window under 2 columns.
void nudge_window(int fd, const std::function<void()>& between);

// While a FullScreen hold is on, every signal whose default action ends the process (a fault,
// SIGTRAP, SIGSYS, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU, SIGSTKFLT, SIGPWR, SIGIO, the
// real-time signals) first restores the terminal from its handler and then takes its default
// effect; the console's stop signals are its loop's. restore_from_signal_handler() is that
// restore, for other handlers: async-signal-safe, it sets the saved attributes and writes
// kModesOff as write_modes_off() does, never blocking; it does nothing with no hold.
void restore_from_signal_handler() noexcept;

// Frames written to a terminal file descriptor, buffered until flush(). A flush never blocks
// past kFrameWriteBound (nor past a set `stop` flag): what the terminal has not taken by then
// waits for the next flush, so a terminal that stops reading never holds the loop's keys.
class AnsiBackend : public Backend {
 public:
  static constexpr std::chrono::milliseconds kFrameWriteBound{100};

  explicit AnsiBackend(int fd, const volatile std::sig_atomic_t* stop = nullptr) : fd_(fd), stop_(stop) {}
  Size size() override { return terminal_size(fd_); }
  void write(std::string_view bytes) override { pending_.append(bytes); }
  void flush() override;
  bool behind() const override { return !pending_.empty(); }

 private:
  int fd_;
  const volatile std::sig_atomic_t* stop_;
  std::string pending_;
};

}  // namespace vimo::cli::tui::toolkit
