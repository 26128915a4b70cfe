#include "vimo/console_launch.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "vimo/error.hpp"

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

// Ctrl-C and Ctrl-\ at the terminal reach the console; this process waits them out, as
// system(3) does, so the shell does not take the terminal back while the console still runs.
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int_);
    ::sigaction(SIGQUIT, &ignore, &old_quit_);
  }
  ~IgnoreTerminalSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
  }
  IgnoreTerminalSignals(const IgnoreTerminalSignals&) = delete;
  IgnoreTerminalSignals& operator=(const IgnoreTerminalSignals&) = delete;

 private:
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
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

// The terminal as it was before the console took it: a console that dies by a signal (SIGKILL
// cannot be caught) leaves raw mode, the alternate screen and a hidden cursor behind, so they
// are undone before its message is printed.
class SavedTerminal {
 public:
  SavedTerminal() : saved_(::tcgetattr(STDIN_FILENO, &attrs_) == 0) {}

  void restore() const {
    if (!saved_) return;
    while (::tcsetattr(STDIN_FILENO, TCSANOW, &attrs_) != 0 && errno == EINTR) {
    }
    if (::isatty(STDOUT_FILENO) != 1) return;
    // Leave the alternate screen, show the cursor; best effort, the message follows anyway.
    constexpr std::string_view kReset = "\x1b[?1049l\x1b[?25h";
    (void)!::write(STDOUT_FILENO, kReset.data(), kReset.size());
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

std::string process_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (!WIFSIGNALED(wait_status)) return "unknown wait status " + std::to_string(wait_status);
  const int sig = WTERMSIG(wait_status);
  std::string out = "signal: " + std::to_string(sig);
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
  const IgnoreTerminalSignals waiting;
  const ChildSignals attr;
  pid_t pid = 0;
  // glibc reports a program that cannot be run here, not as an exit status of the child.
  const int rc = beside ? ::posix_spawn(&pid, program.c_str(), nullptr, attr.get(), argv.data(), environ)
                        : ::posix_spawnp(&pid, program.c_str(), nullptr, attr.get(), argv.data(), environ);
  if (rc != 0) throw Error::os(rc).context("launch vimo-tui");
  const int status = wait_for(pid);
  if (WIFSIGNALED(status)) terminal.restore();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  throw Error("vimo-tui exited with status " + process_status_text(status));
}

}  // namespace vimo::cli::vimo
