#pragma once
// Child processes for the tests: a built program (or a piece of code in a forked child) run to
// its end with the exact bytes of its stdout and stderr and its status (run_program,
// run_in_child), a program whose output is read while it runs (Process), and a stand-in that
// serves for one scope (BackgroundProcess).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vimo::testing {

namespace fs = std::filesystem;

// The built programs: VIMO_BIN_DIR, else build/bin beside the test binary's build/tests.
inline fs::path bin_dir() {
  if (const char* d = ::getenv("VIMO_BIN_DIR")) return d;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}
// The test tools sit beside the test suites.
inline fs::path tests_dir() {
  if (const char* d = ::getenv("VIMO_TESTS_DIR")) return d;
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// A whole environment, by name.
using Env = std::map<std::string, std::string>;
// Changes to this process's environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment with the changes made.
inline Env current_env(const EnvChanges& changes = {}) {
  Env env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) env[name] = *value;
    else env.erase(name);
  }
  return env;
}

struct ProgramRun {
  int status = -1;  // exit status; -1 when ended by a signal (or killed at the time limit)
  std::string out;
  std::string err;
};

enum class StdoutSink {
  Pipe,        // collected
  ClosedPipe,  // a pipe whose read end is closed before the child starts its work
  DevFull,     // /dev/full: every write fails with ENOSPC
  Inherit,     // the test's own stdout
};

struct RunOptions {
  fs::path cwd;                     // the child's working directory; empty: the test's
  std::function<void()> in_child;   // runs in the child before its work, after the change of directory
  std::optional<std::string> input; // the whole standard input; else stdin_fd, else /dev/null or the test's
  int stdin_fd = -1;                // the child's standard input (the test keeps its own copy)
  bool null_stdin = false;
  StdoutSink sink = StdoutSink::Pipe;
  fs::path stdout_path;             // stdout written to this existing file instead
  bool collect_stderr = true;       // else the child shares the test's stderr
  std::optional<std::chrono::milliseconds> limit;  // killed (SIGKILL) when still running then
};

// A started child: its pid (-1 when it could not start) and the read ends of the streams
// collected (-1 for those that are not), which the caller reads and closes.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

namespace detail {

inline int exit_status(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

inline std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The suite's mark (VIMO_TEST_SUITE) goes with every program a test starts, whatever
// environment the test gives it: the end-of-suite check counts only the daemons that hold it.
inline std::vector<std::string> env_strings(const Env& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  const char* mark = ::getenv("VIMO_TEST_SUITE");
  if (mark && !env.count("VIMO_TEST_SUITE")) out.push_back(std::string("VIMO_TEST_SUITE=") + mark);
  return out;
}

// Forks a child that runs `body` (and exits 0 if body returns) with its standard streams as
// the options say.
inline Child start(const std::function<void()>& body, const RunOptions& o) {
  int out[2], err[2], go[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return {};
  int in = o.stdin_fd;
  if (o.input) {
    in = ::memfd_create("child-stdin", MFD_CLOEXEC);
    if (in < 0 || ::write(in, o.input->data(), o.input->size()) != ssize_t(o.input->size())) return {};
    ::lseek(in, 0, SEEK_SET);
  }
  std::fflush(nullptr);  // nothing of the parent's stdio may be flushed again by the child
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    else if (o.null_stdin) ::dup2(::open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO);
    if (o.sink == StdoutSink::DevFull) ::dup2(::open("/dev/full", O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
    else if (!o.stdout_path.empty()) ::dup2(::open(o.stdout_path.c_str(), O_WRONLY | O_CLOEXEC), STDOUT_FILENO);
    else if (o.sink != StdoutSink::Inherit) ::dup2(out[1], STDOUT_FILENO);
    if (o.collect_stderr) ::dup2(err[1], STDERR_FILENO);
    for (const int fd : {out[0], out[1], err[0], err[1], go[1]}) ::close(fd);
    // Wait until the parent has closed the read end of a pipe that is to be closed.
    char ready;
    (void)!::read(go[0], &ready, 1);
    ::close(go[0]);
    if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(126);
    if (o.in_child) o.in_child();
    body();
    ::_exit(0);
  }
  if (o.input) ::close(in);
  ::close(out[1]);
  ::close(err[1]);
  ::close(go[0]);
  const bool collect_out = o.sink == StdoutSink::Pipe && o.stdout_path.empty();
  if (!collect_out) ::close(out[0]);
  if (!o.collect_stderr) ::close(err[0]);
  (void)!::write(go[1], "x", 1);
  ::close(go[1]);
  return {pid, collect_out ? out[0] : -1, o.collect_stderr ? err[0] : -1};
}

// Reads both descriptors until both close, or the deadline passes (false); closes them.
inline bool collect(int out_fd, int err_fd, const std::function<void(int which, const char*, size_t)>& sink,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = (out_fd >= 0) + (err_fd >= 0);
  bool in_time = true;
  while (open > 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        in_time = false;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    if (::poll(fds, 2, wait_ms) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sink(i, buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return in_time;
}

}  // namespace detail

// Runs `body` in a forked child to its end. Output goes through the real file descriptors,
// so write failures are real ones.
inline ProgramRun run_in_child(const std::function<void()>& body, const RunOptions& o = {}) {
  const Child child = detail::start(body, o);
  ProgramRun run;
  if (child.pid < 0) return run;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (o.limit) deadline = std::chrono::steady_clock::now() + *o.limit;
  const bool in_time = detail::collect(child.out, child.err, [&](int which, const char* data, size_t n) {
    (which == 0 ? run.out : run.err).append(data, n);
  }, deadline);
  if (!in_time) ::kill(child.pid, SIGKILL);
  int wstatus = 0;
  ::waitpid(child.pid, &wstatus, 0);
  run.status = detail::exit_status(wstatus);
  return run;
}

// Runs argv (argv[0] a path) with exactly the given environment.
// Starts `program` with `env` on a terminal of its own, as a shell in a window would: `slave`
// becomes its controlling terminal and its standard streams. The caller keeps both ends.
inline pid_t start_on_terminal(const std::string& program, const Env& env, int master, int slave) {
  std::vector<std::string> args{program};
  std::vector<std::string> pairs = detail::env_strings(env);
  std::vector<char*> argv = detail::c_strings(args);
  std::vector<char*> envp = detail::c_strings(pairs);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(slave, fd);
    ::close(master);
    ::close(slave);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

inline ProgramRun run_program(const std::vector<std::string>& argv, const Env& env, const RunOptions& o = {}) {
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = detail::env_strings(env);
  const std::vector<char*> a = detail::c_strings(args);
  const std::vector<char*> e = detail::c_strings(vars);
  return run_in_child([&] {
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }, o);
}

// Starts argv with exactly the given environment.
inline Child spawn(const std::vector<std::string>& argv, const Env& env, const RunOptions& o = {}) {
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = detail::env_strings(env);
  const std::vector<char*> a = detail::c_strings(args);
  const std::vector<char*> e = detail::c_strings(vars);
  return detail::start([&] {
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }, o);
}

// A running program whose stdout and stderr are collected as they come; killed (SIGKILL) at
// the end of its scope when still running.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const Env& env, const RunOptions& o = {}) {
    const Child child = spawn(argv, env, o);
    pid_ = child.pid;
    if (pid_ < 0) return;
    reader_ = std::thread([this, out = child.out, err = child.err] {
      detail::collect(out, err, [&](int which, const char* data, size_t n) {
        std::lock_guard lock(mutex_);
        (which == 0 ? out_ : err_).append(data, n);
        changed_.notify_all();
      });
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    });
  }

  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the collected stdout satisfies `pred`; false when the time ran out first or the
  // program closed its output without satisfying it.
  bool wait_for_stdout(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(out_) || closed_; }) && pred(out_);
  }

  // The exit status (-1 for a signal); collects what is left of the output.
  int wait() {
    if (!reaped_ && pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = detail::exit_status(status);
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  void stop() { ::kill(pid_, SIGTERM); }
  void signal(int number) { ::kill(pid_, number); }

  std::string out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool closed_ = false;
};

// A test stand-in (fake-vimod, fake-desktop, ...) run for one scope: it is started with the
// test's own environment plus the given variables and its stderr, the test waits for the line
// it prints once it listens, and the scope's end stops it (SIGTERM, then reaping).
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {}) {
    EnvChanges changes;
    for (const auto& [k, v] : extra_env) changes[k] = v;
    RunOptions o;
    o.collect_stderr = false;
    const Child child = spawn(argv, current_env(changes), o);
    pid_ = child.pid;
    out_fd_ = child.out;
  }
  ~BackgroundProcess() {
    stop();
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits up to `timeout` for a line of stdout equal to `line`; false when the process ends
  // or the time passes first.
  bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (size_t lf; (lf = buffered_.find('\n')) != std::string::npos;) {
        const std::string got = buffered_.substr(0, lf);
        buffered_.erase(0, lf + 1);
        if (got == line) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) return false;
      buffered_.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits for the process to end by itself; its exit status, or 128 + signal.
  int wait() {
    if (pid_ <= 0) return status_;
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return status_;
  }

  // SIGTERM and reap; returns the exit status.
  int stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait();
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int status_ = -1;
  std::string buffered_;
};

}  // namespace vimo::testing
