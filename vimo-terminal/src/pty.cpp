#include "vimo/core/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vimo/error.hpp"

extern char** environ;

namespace vimo::core::pty {

// ---- reader and writer ----

long Reader::read(unsigned char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) return long(n);
    if (errno == EIO) return 0;
    if (errno != EAGAIN) return -1;
    pollfd pfd{fd_.get(), POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) return -1;  // EINTR included: the caller retries
  }
}

size_t Reader::read_ready(unsigned char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, size);
    if (n > 0) return size_t(n);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

long Reader::read_filling(unsigned char* buffer, size_t size) {
  long n = read(buffer, size);
  if (n <= 0) return n;
  for (size_t more = 1; size_t(n) < size && more;) {
    more = read_ready(buffer + n, size - size_t(n));
    n += long(more);
  }
  return n;
}

bool Reader::wait_readable(std::chrono::milliseconds limit) {
  pollfd pfd{fd_.get(), POLLIN, 0};
  return ::poll(&pfd, 1, int(limit.count())) > 0;
}

Writer::~Writer() {
  termios settings{};
  if (fd_ && ::tcgetattr(fd_.get(), &settings) == 0) {
    const char bytes[2] = {'\n', char(settings.c_cc[VEOF])};
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), bytes, sizeof bytes);
  }
}

void Writer::write_all_until(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  io::write_all_until(fd_.get(), bytes, deadline);
}

size_t Writer::write_ready(std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += size_t(n);
      continue;
    }
    if (n == 0) throw io::IoError(0, std::string(io::kWriteZeroText));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    throw io::IoError::os(errno);
  }
  return written;
}

// ---- child ----

std::optional<int> Child::reap_locked(int options) {
  if (reaped_) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reaped_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  } else if (r < 0 && errno == ECHILD) {
    reaped_ = true;  // reaped elsewhere (SIGCHLD ignored): the status is lost
  }
  return exit_code_;
}

std::optional<int> Child::try_wait() {
  std::lock_guard lock(mutex_);
  return reap_locked(WNOHANG);
}

std::optional<int> Child::wait() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_) return exit_code_;
  }
  // A pidfd names this very process, so waiting on it cannot meet a recycled pid.
  int pidfd = int(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
  } else {
    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lock(mutex_);
  return reap_locked(0);
}

void Child::kill() {
  GroupStop(pid_, [this] { return ended(); }).step(SIGKILL);
}

bool Child::ended() {
  std::lock_guard lock(mutex_);
  reap_locked(WNOHANG);
  return reaped_;
}

// ---- ending a process group ----

std::optional<ProcessStat> process_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", long(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The name in parentheses may hold anything, parentheses included: the last one ends it.
  const char* close = std::strrchr(buf, ')');
  ProcessStat read;
  long parent = 0;
  long group = 0;
  long session = 0;
  unsigned long long start = 0;
  // Fields 3 to 6, then fifteen skipped up to the start time, field 22.
  if (!close || std::sscanf(close + 1, " %c %ld %ld %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                            &read.state, &parent, &group, &session, &start) != 5)
    return std::nullopt;
  read.parent = pid_t(parent);
  read.group = pid_t(group);
  read.session = pid_t(session);
  read.start_ticks = start;
  return read;
}

std::optional<std::string> boot_id() {
  // Fixed for the life of the system, so read once.
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    try {
      std::string text = io::read_file("/proc/sys/kernel/random/boot_id", {.limit = 64});
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      if (text.empty()) return std::nullopt;
      return text;
    } catch (const io::IoError&) {
      return std::nullopt;
    }
  }();
  return id;
}

std::optional<ProcessStart> process_start(pid_t pid) {
  const auto boot = boot_id();
  const auto process = process_stat(pid);
  if (!boot || !process) return std::nullopt;
  return ProcessStart{*boot, process->start_ticks};
}

namespace {

bool lives(const std::optional<ProcessStat>& process) { return process && process->lives(); }

}  // namespace

bool group_has_members(pid_t group) {
  if (group <= 1) return false;
  // The leader has ended: a living process that holds its pid took the id over, which the
  // kernel allows only once the group had no member left. Signalling it would hit a stranger.
  if (lives(process_stat(group))) return false;
  if (::killpg(group, 0) != 0 && errno == ESRCH) return false;
  // The group exists; it may hold nothing but processes that wait to be reaped, which no
  // signal ends.
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const auto member = process_stat(pid_t(std::atol(entry->d_name)));
    if (lives(member) && member->group == group) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

GroupStop::GroupStop(pid_t leader, std::function<bool()> leader_ended, bool whole_group)
    : leader_(leader), leader_ended_(std::move(leader_ended)), whole_group_(whole_group) {}

bool GroupStop::ended() {
  if (!leader_ended_()) return false;
  return !whole_group_ || !group_has_members(leader_);
}

void GroupStop::send(int signal) {
  if (leader_ <= 1) return;
  if (!whole_group_) {
    if (!leader_ended_()) ::kill(leader_, signal);
    return;
  }
  // An unreaped leader keeps the id; once it is reaped, a living member does.
  if (!leader_ended_() || group_has_members(leader_)) ::killpg(leader_, signal);
}

std::optional<std::chrono::milliseconds> GroupStop::step(int signal) {
  switch (phase_) {
    case Phase::Start:
      if (ended()) break;
      if (signal == SIGKILL) {
        send(SIGKILL);
        phase_ = Phase::Ending;
        return kEndInterval;
      }
      send(signal == 0 ? SIGTERM : signal);
      send(SIGHUP);
      phase_ = Phase::Checking;
      checks_ = 1;
      if (ended()) break;
      return kCheckInterval;
    case Phase::Checking:
      if (ended()) break;
      if (++checks_ < kChecks) return kCheckInterval;
      send(SIGKILL);
      phase_ = Phase::Ending;
      checks_ = 0;
      return kEndInterval;
    case Phase::Ending:
      if (ended()) break;
      if (++checks_ < kEndChecks) return kEndInterval;
      abandoned_ = true;
      break;
    case Phase::Done:
      break;
  }
  phase_ = Phase::Done;
  return std::nullopt;
}

void GroupStop::run(int signal) {
  while (const auto pause = step(signal)) std::this_thread::sleep_for(*pause);
}

// ---- spawn ----

namespace {

struct Command {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string cwd;
};

void refuse_nul(std::string_view value, const char* what) {
  if (value.find('\0') != std::string_view::npos) throw Error(std::string(what) + " contains a NUL byte");
}

std::optional<std::string> user_database_field(bool want_shell) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
    return std::nullopt;
  }
  const char* field = want_shell ? entry.pw_shell : entry.pw_dir;
  if (!field || !*field) return std::nullopt;
  return std::string(field);
}

std::vector<std::string> build_environment(const EnvPairs& pairs) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto set = [&env](const std::string& name, const std::string& value) {
    std::string prefix = name + "=";
    for (std::string& entry : env) {
      if (entry.compare(0, prefix.size(), prefix) == 0) {
        entry = prefix + value;
        return;
      }
    }
    env.push_back(prefix + value);
  };
  if (!std::getenv("SHELL")) {
    if (auto shell = user_database_field(true)) set("SHELL", *shell);
  }
  for (const auto& [name, value] : pairs) set(name, value);
  return env;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// "failed to spawn <program>: <reason>", over the reason alone as its cause: a caller that
// names the program itself can still say why.
Error spawn_error(const std::string& program, int errnum) {
  return Error::os(errnum).context("failed to spawn " + program + ": " + Error::os_text(errnum));
}

// The PATH lookup is done here, before fork, with the PATH the child will see.
std::string resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string search = env_value(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (!program.empty() && is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  throw spawn_error(program, ENOENT);
}

// A path that exec would refuse for want of a file is refused before fork, as a PATH search
// is: a caller that records the program before it runs then records only one that can. A
// relative path is found from the directory the program runs in.
void check_runnable(const Command& command) {
  const std::string path = command.path.starts_with('/') ? command.path : command.cwd + "/" + command.path;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) throw spawn_error(command.argv.front(), errno);
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) throw spawn_error(command.argv.front(), EACCES);
}

std::string resolve_cwd(const std::optional<std::string>& cwd) {
  if (cwd && is_directory(*cwd)) return *cwd;
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  return user_database_field(false).value_or("/");
}

Command build_command(const std::string& program, const std::vector<std::string>& args,
                      const std::optional<std::string>& cwd, const EnvPairs& env) {
  refuse_nul(program, "program");
  for (const std::string& arg : args) refuse_nul(arg, "argument");
  for (const auto& [name, value] : env) {
    refuse_nul(name, "environment variable name");
    refuse_nul(value, "environment variable value");
  }
  if (cwd) refuse_nul(*cwd, "working directory");
  Command command;
  command.envp = build_environment(env);
  command.path = resolve_program(program, command.envp);
  command.argv.push_back(program);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.cwd = resolve_cwd(cwd);
  check_runnable(command);
  return command;
}

Error pty_error(const char* step) { return Error(std::string(step) + ": " + Error::os_text(errno)); }

struct PtyPair {
  Fd master;
  Fd slave;
};

PtyPair open_pty(uint16_t cols, uint16_t rows) {
  PtyPair pair;
  pair.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master) throw pty_error("failed to open pty");
  char name[128];
  if (::grantpt(pair.master.get()) != 0 || ::unlockpt(pair.master.get()) != 0 ||
      ::ptsname_r(pair.master.get(), name, sizeof name) != 0) {
    throw pty_error("failed to open pty");
  }
  pair.slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.slave) throw pty_error("failed to open pty");
  winsize size{rows, cols, 0, 0};
  if (::ioctl(pair.master.get(), TIOCSWINSZ, &size) != 0) throw pty_error("failed to set pty size");
  return pair;
}

// Moves a descriptor above 2 so the child's dup2 onto 0-2 cannot overwrite it.
Fd above_stdio(Fd fd) {
  if (fd.get() > 2) return fd;
  Fd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) throw pty_error("failed to spawn");
  return moved;
}

std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (std::string& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Closes the descriptors from `first` to `last`, both included.
void close_range_in_child(unsigned first, unsigned last, long max_fd) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0u) == 0) return;
  for (long fd = first; fd <= long(last) && fd < max_fd; ++fd) ::close(int(fd));
}

// Runs in the forked child: async-signal-safe calls only, since the parent has other threads.
// Every descriptor but the terminal, the error pipe and the go channel is closed before the
// wait: a child still waiting must not hold another child's go channel open.
[[noreturn]] void exec_child(int slave, int error_fd, int go_fd, long max_fd, const char* path, char* const* argv,
                             char* const* envp, const char* cwd) {
  ::setsid();
  ::ioctl(slave, TIOCSCTTY, 0);
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(slave, fd);
    ::fcntl(fd, F_SETFD, 0);
  }
  const unsigned low = unsigned(error_fd < go_fd ? error_fd : go_fd);
  const unsigned high = unsigned(error_fd < go_fd ? go_fd : error_fd);
  close_range_in_child(3, low - 1, max_fd);
  close_range_in_child(low + 1, high - 1, max_fd);
  close_range_in_child(high + 1, ~0u, max_fd);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir(cwd) != 0 && ::chdir("/") != 0) {
    // stay in the inherited directory
  }
  char go = 0;
  ssize_t got = 0;
  do {
    got = ::read(go_fd, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(127);  // never released: the program does not run
  ::execve(path, argv, envp);
  int err = errno;
  [[maybe_unused]] ssize_t n = ::write(error_fd, &err, sizeof err);
  ::_exit(127);
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reads the child's exec error, if any: 0 when exec succeeded.
int read_exec_error(int fd) {
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  return got == sizeof err ? err : 0;
}

}  // namespace

HeldStart hold_start(const std::string& program, const std::vector<std::string>& args,
                     const std::optional<std::string>& cwd, const EnvPairs& env, uint16_t cols, uint16_t rows) {
  Command command = build_command(program, args, cwd, env);
  std::vector<char*> argv = c_strings(command.argv);
  std::vector<char*> envp = c_strings(command.envp);
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd <= 0) max_fd = 1024;

  PtyPair pty = open_pty(cols, rows);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw pty_error("failed to spawn");
  Fd error_read(pipe_fds[0]);
  Fd error_write = above_stdio(Fd(pipe_fds[1]));
  // A socket, not a pipe: releasing a child that has died meanwhile is an error, not SIGPIPE.
  int go_fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, go_fds) != 0) throw pty_error("failed to spawn");
  Fd go_send(go_fds[0]);
  Fd go_wait = above_stdio(Fd(go_fds[1]));

  // Signals stay blocked across fork so no handler of ours runs in the child.
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(pty.slave.get(), error_write.get(), go_wait.get(), max_fd, command.path.c_str(), argv.data(),
               envp.data(), command.cwd.c_str());
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) throw spawn_error(program, fork_errno);

  // Unreaped and unsignalled, the pid is this child's; exec keeps its start.
  auto child = std::make_unique<Child>(pid, process_start(pid));
  return HeldStart(program, std::move(child), std::move(go_send), std::move(error_read), std::move(pty.master));
}

HeldStart::~HeldStart() {
  if (!child_) return;
  go_ = Fd();
  kill_and_reap(child_->pid());
}

SpawnedChild HeldStart::release() {
  let_run();
  return finish();
}

void HeldStart::let_run() {
  const pid_t pid = child_->pid();
  const char go = 'g';
  ssize_t sent = 0;
  do {
    sent = ::send(go_.get(), &go, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  go_ = Fd();
  if (sent != 1) {
    child_.reset();
    kill_and_reap(pid);
    throw Error("it ended before it could run").context("failed to spawn " + program_ + ": it ended before it could run");
  }
}

SpawnedChild HeldStart::finish() {
  std::unique_ptr<Child> child = std::move(child_);
  const pid_t pid = child->pid();
  if (int err = read_exec_error(exec_error_.get())) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw spawn_error(program_, err);
  }

  // Non-blocking master: the writer can then give up on a stalled program.
  int flags = ::fcntl(master_.get(), F_GETFL);
  Fd reader_fd(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 3));
  Fd writer_fd(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 3));
  if (flags < 0 || ::fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK) != 0 || !reader_fd || !writer_fd) {
    int err = errno;
    kill_and_reap(pid);
    throw Error("failed to take the pty reader and writer: " + Error::os_text(err));
  }

  SpawnedChild spawned;
  spawned.reader = std::make_unique<Reader>(std::move(reader_fd));
  spawned.writer = std::make_unique<Writer>(std::move(writer_fd));
  spawned.child = std::move(child);
  spawned.master = std::make_unique<Master>(std::move(master_));
  return spawned;
}

SpawnedChild spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::optional<std::string>& cwd, const EnvPairs& env, uint16_t cols,
                   uint16_t rows) {
  return hold_start(program, args, cwd, env, cols, rows).release();
}

}  // namespace vimo::core::pty
