// Finding and launching the profile's daemon.
#include "client/start_daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "vimo/deadline.hpp"
#include "vimo/runtime/readiness.hpp"
#include "vimo/text.hpp"

extern char** environ;

namespace vimo::runtime::client {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDaemonName = "vimod";

bool path_exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<fs::path> running_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

std::optional<fs::path> find_on_path() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view piece = rest.substr(0, colon);
    // An empty entry stands for the current directory.
    const fs::path candidate = piece.empty() ? fs::path(kDaemonName) : fs::path(piece) / kDaemonName;
    if (path_exists(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The running executable when it is vimod, else vimod beside it, else the first on PATH.
fs::path find_daemon() {
  if (const auto exe = running_executable()) {
    if (exe->filename() == kDaemonName) return *exe;
    const fs::path sibling = exe->parent_path() / kDaemonName;
    if (exe->has_parent_path() && path_exists(sibling)) return sibling;
  }
  if (auto found = find_on_path()) return *found;
  throw RuntimeClientError::not_running("could not find vimod next to the CLI or on PATH");
}

[[noreturn]] void fail_io(int errnum) { throw RuntimeClientError::io(protocol::IoError::os(errnum)); }

void refuse_paths_with_nul(const profile::ProfilePaths& paths) {
  // The system calls would create the directory at the path cut at the NUL.
  for (const fs::path* dir : {&paths.profile_root, &paths.logs, &paths.socket_dir}) {
    if (profile::has_nul(*dir))
      throw RuntimeClientError::io(
          protocol::IoError(protocol::IoKind::InvalidInput, "paths must not contain interior null bytes"));
  }
}

// Keeps the log handles clear of 0, 1 and 2 so that the child's redirections cannot clobber them.
io::UniqueFd above_stdio(int fd) {
  if (fd < 0 || fd > 2) return io::UniqueFd(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  if (moved < 0) fail_io(err);
  return io::UniqueFd(moved);
}

struct LogHandles {
  io::UniqueFd out;
  io::UniqueFd err;
};

// Only a regular file is the log: a FIFO there would hold the start for ever.
io::UniqueFd open_log_file(const fs::path& log) {
  try {
    return io::open_for_append(log, {.create = true});
  } catch (const io::IoError& e) {
    if (e.code() != 0) fail_io(e.code());
    throw RuntimeClientError::io(protocol::IoError(protocol::IoKind::InvalidInput, e.message()));
  }
}

LogHandles open_log(const profile::ProfilePaths& paths) {
  LogHandles h{above_stdio(open_log_file(paths.logs / "vimod.log").release()), io::UniqueFd()};
  h.err = io::UniqueFd(::fcntl(h.out.get(), F_DUPFD_CLOEXEC, 3));
  if (h.err.get() < 0) fail_io(errno);
  return h;
}

// The caller's environment with VIMO_PROFILE replaced, so the daemon never sees an old form,
// and the readiness channel named. An inherited VIMO_RUNTIME_SOCKET that is not the client's
// socket (it serves another profile) is left out: the daemon would take it for its own.
std::vector<std::string> daemon_environment(const profile::ProfilePaths& paths) {
  const std::string profile_key = "VIMO_PROFILE=";
  const std::string channel_key = std::string(readiness::kEnvVar) + "=";
  const std::string socket_key = "VIMO_RUNTIME_SOCKET=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.substr(0, profile_key.size()) == profile_key || entry.substr(0, channel_key.size()) == channel_key)
      continue;
    if (entry.substr(0, socket_key.size()) == socket_key && entry.substr(socket_key.size()) != paths.socket.native())
      continue;
    env.emplace_back(entry);
  }
  env.push_back(profile_key + paths.profile);
  env.push_back(channel_key + std::to_string(readiness::kDaemonFd));
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the daemon's process needs, made before the fork: after it, in a caller that may
// run threads, only async-signal-safe calls are made.
struct LaunchPlan {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  io::UniqueFd null_in;
  LogHandles log;
  io::UniqueFd channel;  // the write end
};

// Writes the channel's not-run word with the error number; async-signal-safe.
void report_not_run(int fd, int err) {
  char word[16];
  size_t n = sizeof word;
  do {
    word[--n] = char('0' + err % 10);
    err /= 10;
  } while (err > 0 && n > 1);
  word[--n] = readiness::kNotRun;
  (void)!::write(fd, word + n, sizeof word - n);
}

// In the daemon's own process: a session it leads, standard streams, the channel at its fixed
// number, nothing else of the caller's, default signal handling, then the program.
[[noreturn]] void exec_daemon(LaunchPlan& plan, char** argv, char** envp) {
  const int channel = plan.channel.get();
  if (::setsid() < 0) {
    report_not_run(channel, errno);
    ::_exit(127);
  }
  if (::dup2(plan.null_in.get(), 0) < 0 || ::dup2(plan.log.out.get(), 1) < 0 || ::dup2(plan.log.err.get(), 2) < 0) {
    report_not_run(channel, errno);
    ::_exit(127);
  }
  // Every source is above the standard three, so this overwrites nothing still needed.
  if (channel == readiness::kDaemonFd ? ::fcntl(channel, F_SETFD, 0) < 0 : ::dup2(channel, readiness::kDaemonFd) < 0) {
    report_not_run(channel, errno);
    ::_exit(127);
  }
  ::close_range(readiness::kDaemonFd + 1, ~0U, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program.c_str(), argv, envp);
  report_not_run(readiness::kDaemonFd, errno);
  ::_exit(127);
}

// Two forks: the first child forks the daemon and ends at once, and is reaped here, so the
// daemon is nobody's child to wait for and leaves no zombie in a long-lived caller.
void fork_detached(LaunchPlan& plan) {
  auto argv = pointers(plan.args);
  auto envp = pointers(plan.env);
  const pid_t first = ::fork();
  if (first < 0) fail_io(errno);
  if (first == 0) {
    const pid_t daemon = ::fork();
    if (daemon < 0) report_not_run(plan.channel.get(), errno);
    if (daemon == 0) exec_daemon(plan, argv.data(), envp.data());
    ::_exit(0);
  }
  // ECHILD when the caller lets the system reap its children: nothing to do then.
  while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
  }
}

io::UniqueFd open_null() {
  io::UniqueFd fd = above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) fail_io(errno);
  return fd;
}

// A missing directory is created; one that cannot be is an I/O error that names it.
void create_dirs(const profile::ProfilePaths& paths) {
  const std::pair<const fs::path*, const char*> dirs[] = {
      {&paths.profile_root, "profile"}, {&paths.logs, "logs"}, {&paths.socket_dir, "socket"}};
  for (const auto& [dir, what] : dirs) {
    if (const int err = profile::create_private_dirs(*dir); err != 0)
      throw RuntimeClientError::io(protocol::IoError(protocol::IoKind::Os,
                                                     "cannot create " + std::string(what) + " directory " +
                                                         text::lossy_utf8(dir->native()) + ": " + Error::os_text(err),
                                                     err));
  }
}

}  // namespace

namespace detail {

LaunchedDaemon launch_daemon(const RuntimeClient& client) {
  const profile::ProfilePaths& paths = client.paths();
  refuse_paths_with_nul(paths);
  create_dirs(paths);
  LaunchPlan plan;
  plan.program = find_daemon().native();
  plan.log = open_log(paths);
  plan.null_in = open_null();
  plan.args = {plan.program, "--profile", client.profile()};
  plan.env = daemon_environment(paths);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail_io(errno);
  io::UniqueFd read_end = above_stdio(ends[0]);
  plan.channel = above_stdio(ends[1]);
  fork_detached(plan);
  return LaunchedDaemon(std::move(read_end));
}

LaunchedDaemon::Word LaunchedDaemon::wait(std::chrono::milliseconds limit) {
  if (!open()) return Word::None;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    pollfd p{channel_.get(), POLLIN, 0};
    // Past the deadline, one look at what has already come.
    const int ready = ::poll(&p, 1, vimo::Deadline{deadline}.poll_timeout());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Word::None;
    char buf[512];
    const ssize_t n = ::read(channel_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      received_.append(buf, size_t(n));
      // Listening and the profile being held are one byte each; the others end at the close.
      if (received_[0] == readiness::kListening || received_[0] == readiness::kProfileHeld) break;
      if (received_.size() <= size_t(readiness::kMaxReason) + 16) continue;
    }
    break;
  }
  channel_.reset();
  if (received_.empty()) return Word::Exited;
  const std::string_view rest = std::string_view(received_).substr(1);
  switch (received_[0]) {
    case readiness::kListening:
      return Word::Listening;
    case readiness::kProfileHeld:
      return Word::ProfileHeld;
    case readiness::kFailed:
      reason_ = text::lossy_utf8(rest);
      return Word::Failed;
    case readiness::kNotRun: {
      int err = 0;
      std::from_chars(rest.data(), rest.data() + rest.size(), err);
      fail_io(err);
    }
    default:
      return Word::Exited;
  }
}

}  // namespace detail

void start_daemon(const RuntimeClient& client) { (void)detail::launch_daemon(client); }

}  // namespace vimo::runtime::client
