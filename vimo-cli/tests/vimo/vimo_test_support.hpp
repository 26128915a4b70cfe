#pragma once
// Runs the built `vimo` (or a copy of it) as a child process in a temporary runtime root,
// with its standard output and error captured, and stops any daemon it started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vimo/testing/scoped_env.hpp"

namespace vimo::app::testing {

namespace fs = std::filesystem;

inline fs::path bin_dir() {
  const char* dir = std::getenv("VIMO_BIN_DIR");
  return dir ? fs::path(dir) : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
}

inline fs::path tests_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

struct ProgramRun {
  int status = -1;  // exit status; -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs argv with exactly the given environment; a child still running after 30 s is killed.
// `in_child` runs in the child before exec, after the change of directory.
inline ProgramRun run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                       const fs::path& cwd = {}, const std::function<void()>& in_child = {}) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::array<int, 2> out_pipe{}, err_pipe{};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    if (in_child) in_child();
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProgramRun run;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int open = 2; open > 0;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        continue;
      }
      ::close(fds[i].fd);
      fds[i].fd = -1;
      --open;
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Waits up to `limit` for a condition; true when it held.
template <typename F>
bool wait_until(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_script(const fs::path& p, const std::string& body) {
  {
    std::ofstream out(p);
    out << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A temporary runtime root with every place the programs use inside it. `vimo` runs with
// exactly this environment (plus what a test adds) and stops any daemon left in `stop_all`.
class VimoRoot {
 public:
  VimoRoot() : dir_("vt") {
    for (const char* sub : {"home", "tmp"}) fs::create_directories(dir_.path() / sub);
    env_ = {
        {"VIMO_RUNTIME_ROOT", (dir_.path() / "rt").string()},
        {"VIMO_RUNTIME_SOCKET_DIR", (dir_.path() / "s").string()},
        {"VIMO_STORAGE_DEFAULT_ROOT", (dir_.path() / "storage").string()},
        {"HOME", (dir_.path() / "home").string()},
        {"TMPDIR", (dir_.path() / "tmp").string()},
        {"PATH", "/usr/bin:/bin"},
    };
  }
  ~VimoRoot() { stop_daemons(); }
  VimoRoot(const VimoRoot&) = delete;
  VimoRoot& operator=(const VimoRoot&) = delete;

  const fs::path& path() const { return dir_.path(); }
  fs::path runtime_root() const { return dir_.path() / "rt"; }
  fs::path socket_dir() const { return dir_.path() / "s"; }
  fs::path socket(const std::string& profile = "cli") const { return socket_dir() / (profile + ".sock"); }
  fs::path profile_dir(const std::string& profile = "cli") const { return runtime_root() / "profiles" / profile; }
  std::map<std::string, std::string>& env() { return env_; }

  ProgramRun vimo(const std::vector<std::string>& args, const fs::path& cwd = {},
           const std::function<void()>& in_child = {}) {
    return run(bin_dir() / "vimo", args, cwd, in_child);
  }
  ProgramRun run(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd = {},
          const std::function<void()>& in_child = {}) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env_, cwd, in_child);
  }

  // Asks every daemon whose socket is in the socket directory to stop, and waits for it.
  void stop_daemons() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(socket_dir(), ec)) {
      const std::string name = entry.path().stem().string();
      if (entry.path().extension() != ".sock") continue;
      vimo({"daemon", "stop", "--profile", name});
      wait_until([&] { return !path_exists(entry.path()); });
      wait_until([&] { return !daemon_holds_lock(name); });
    }
  }

  // vimod holds an exclusive lock on its profile's vimod.lock until it has exited.
  bool daemon_holds_lock(const std::string& profile = "cli") const {
    const int fd = ::open((profile_dir(profile) / "vimod.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

 private:
  vimo::testing::TempDir dir_;
  std::map<std::string, std::string> env_;
};

}  // namespace vimo::app::testing
