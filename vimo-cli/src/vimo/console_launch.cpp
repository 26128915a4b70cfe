#include "vimo/console_launch.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "vimo/error.hpp"
#include "vimo/tui/toolkit/ansi.hpp"

extern char** environ;

namespace vimo::cli::vimo {

namespace {

namespace fs = std::filesystem;

constexpr const char* kConsoleName = "vimo-tui";

fs::path running_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) throw Error::os(errno);
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

// The copy beside this program when there is one (any kind of entry, links followed).
std::optional<fs::path> console_beside(const fs::path& exe) {
  if (!exe.has_parent_path()) return std::nullopt;
  fs::path candidate = exe.parent_path() / kConsoleName;
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
  return candidate;
}

// The console's pid while it runs, for the handler that passes signals on to it.
volatile sig_atomic_t g_console_pid = 0;

void pass_on(int sig) {
  if (g_console_pid > 0) ::kill(static_cast<pid_t>(g_console_pid), sig);
}

// While the console runs, this process only waits for it: Ctrl-\ at the terminal reaches the
// console of itself, and SIGINT, SIGTERM, SIGHUP and the other signals that would end this
// process sent to it (kPassed) are passed on to it, so
// the console ends and gives the terminal back before this process reports and exits. They are
// held from before the spawn until the pid is known, so none is lost in between.
class PassSignalsToConsole {
 public:
  PassSignalsToConsole() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGQUIT, &ignore, &old_quit_);
    struct sigaction forward {};
    forward.sa_handler = pass_on;
    sigemptyset(&forward.sa_mask);
    sigset_t held;
    sigemptyset(&held);
    for (size_t i = 0; i < kPassed.size(); ++i) {
      ::sigaction(kPassed[i], &forward, &old_[i]);
      sigaddset(&held, kPassed[i]);
    }
    ::sigprocmask(SIG_BLOCK, &held, &old_mask_);
  }
  // Once the console runs: signals held meanwhile reach it now.
  void started(pid_t pid) {
    g_console_pid = pid;
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  ~PassSignalsToConsole() {
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    g_console_pid = 0;
    for (size_t i = 0; i < kPassed.size(); ++i) ::sigaction(kPassed[i], &old_[i], nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  PassSignalsToConsole(const PassSignalsToConsole&) = delete;
  PassSignalsToConsole& operator=(const PassSignalsToConsole&) = delete;

 private:
  // Every signal sent from outside whose default would end this process while the console still
  // holds the terminal.
  static constexpr std::array kPassed = {SIGINT,    SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM,
                                         SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGXCPU, SIGSTKFLT};
  std::array<struct sigaction, kPassed.size()> old_{};
  struct sigaction old_quit_ {};
  sigset_t old_mask_{};
};

// Default dispositions (SIGPIPE included, which this program ignores) and an empty mask.
class ChildSignals {
 public:
  ChildSignals() {
    posix_spawnattr_init(&attr_);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
  }
  ~ChildSignals() { posix_spawnattr_destroy(&attr_); }
  ChildSignals(const ChildSignals&) = delete;
  ChildSignals& operator=(const ChildSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The terminal as it was before the console took it, given back once the console has ended: a
// console that dies by a signal (SIGKILL cannot be caught), or one whose own restore could not
// reach a terminal that stopped reading, leaves raw mode, bracketed paste, the alternate screen
// and a hidden cursor behind.
class SavedTerminal {
 public:
  SavedTerminal() : saved_(::tcgetattr(STDIN_FILENO, &attrs_) == 0) {}

  // The attributes are back as they were: the console ran its own restore.
  bool attributes_back() const {
    termios now{};
    if (!saved_ || ::tcgetattr(STDIN_FILENO, &now) != 0) return false;
    return now.c_iflag == attrs_.c_iflag && now.c_oflag == attrs_.c_oflag && now.c_cflag == attrs_.c_cflag &&
           now.c_lflag == attrs_.c_lflag && std::equal(std::begin(now.c_cc), std::end(now.c_cc), std::begin(attrs_.c_cc));
  }

  // The console's own restore list with its bounded writes: best effort, the message follows
  // anyway, and a terminal that stopped reading never holds this process.
  void restore() const {
    if (!saved_) return;
    while (::tcsetattr(STDIN_FILENO, TCSANOW, &attrs_) != 0 && errno == EINTR) {
    }
    if (::isatty(STDOUT_FILENO) != 1) return;
    try {
      tui::toolkit::write_modes_off(STDOUT_FILENO, tui::toolkit::FullScreen::kRestoreWriteBound);
    } catch (const Error&) {
    }
  }

 private:
  termios attrs_{};
  bool saved_;
};

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error::os(errno);
  }
  return status;
}

}  // namespace

std::string console_end_text(int wait_status) {
  std::string out = "vimo-tui exited with status ";
  if (WIFEXITED(wait_status)) return out + "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (!WIFSIGNALED(wait_status)) return out + "wait status: " + std::to_string(wait_status);
  const int sig = WTERMSIG(wait_status);
  out += "signal: " + std::to_string(sig);
  if (const char* name = ::sigabbrev_np(sig)) out += std::string(" (SIG") + name + ")";
  if (WCOREDUMP(wait_status)) out += " (core dumped)";
  return out;
}

void launch_console(const std::string& profile) {
  const std::optional<fs::path> beside = console_beside(running_executable());
  const std::string program = beside ? beside->native() : std::string(kConsoleName);
  std::vector<std::string> args{program, "--profile", profile};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const SavedTerminal terminal;
  PassSignalsToConsole waiting;
  const ChildSignals attr;
  pid_t pid = 0;
  // glibc reports a program that cannot be run here, not as an exit status of the child.
  const int rc = beside ? ::posix_spawn(&pid, program.c_str(), nullptr, attr.get(), argv.data(), environ)
                        : ::posix_spawnp(&pid, program.c_str(), nullptr, attr.get(), argv.data(), environ);
  if (rc != 0) throw Error::os(rc).context("launch vimo-tui");
  waiting.started(pid);
  const int status = wait_for(pid);
  // Every ending gives the terminal back but one: a console that failed after its own restore
  // (the attributes are back) may have printed why, and leaving the alternate screen once more
  // would put the cursor back over that message.
  const bool failed_after_restore = WIFEXITED(status) && WEXITSTATUS(status) != 0 && terminal.attributes_back();
  if (!failed_after_restore) terminal.restore();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  throw Error(console_end_text(status));
}

}  // namespace vimo::cli::vimo
