#pragma once
// A test stand-in (fake-vimod, fake-desktop, ...) run as a child process for one scope: it is
// started with the test's own environment plus the given variables, the test waits for the
// line it prints once it listens, and the scope's end stops it (SIGTERM, then reaping).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vimo::testing {

class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const auto& [k, v] : extra_env) ::setenv(k.c_str(), v.c_str(), 1);
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_fd_ = out[0];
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
