#pragma once
// Helpers for the client tests: scoped environment, short temporary directories under /tmp
// (socket paths must stay short), and running the test tools as child processes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vimo/testing/scoped_env.hpp"

namespace vimo::runtime::testing {

namespace fs = std::filesystem;

class ScopedEnv : public vimo::testing::ScopedEnv {
 public:
  // Leaves only the listed variables of the runtime's own set in place.
  void clear_runtime_vars() {
    for (const char* v : {"VIMO_PROFILE", "VIMO_RUNTIME_ROOT", "VIMO_STORAGE_ROOT", "VIMO_STORAGE_DEFAULT_ROOT",
                          "VIMO_RUNTIME_SOCKET_DIR", "VIMO_RUNTIME_SOCKET", "TMPDIR", "HOME"})
      unset(v);
  }
};

class TempDir : public vimo::testing::TempDir {
 public:
  TempDir() : vimo::testing::TempDir("vrc") {}
};

// The test tools sit beside the test suites.
inline fs::path tests_dir() {
  if (const char* d = ::getenv("VIMO_TESTS_DIR")) return fs::path(d);
  return fs::read_symlink("/proc/self/exe").parent_path();
}

struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs argv with exactly the given environment and working directory; `in_child` runs in the
// child before exec (to set up inherited state such as signal masks or open descriptors).
inline RunResult run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             const fs::path& cwd = {}, const std::function<void()>& in_child = {}) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (in_child) in_child();
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace vimo::runtime::testing
