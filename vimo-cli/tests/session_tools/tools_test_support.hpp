#pragma once
// The built session tools run as child processes against a real vimod in a temporary root:
// their exact stdout, stderr and status, and long-running followers read while they run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vimo/json.hpp"
#include "vimo/runtime/client.hpp"
#include "vimo/testing/scoped_env.hpp"

extern char** environ;

namespace vimo::session_tools::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path bin_dir() {
  const char* dir = std::getenv("VIMO_BIN_DIR");
  return fs::path(dir ? dir : "build/bin");
}

// Environment changes for one child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A running program whose stdout and stderr are collected as they come.
class Process {
 public:
  // `stdout_path` sends stdout to that file instead of collecting it.
  Process(const std::vector<std::string>& argv, const EnvChanges& env, const fs::path& cwd = {},
          const fs::path& stdout_path = {}) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value) vars[name] = *value;
      else vars.erase(name);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!stdout_path.empty()) {
        const int fd = ::open(stdout_path.c_str(), O_WRONLY);
        ::dup2(fd, 1);
      } else {
        ::dup2(out[1], 1);
      }
      ::dup2(err[1], 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { collect(o, e); });
  }

  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  // Waits until the collected stdout satisfies `pred`; false when the time ran out first or the
  // program closed its output without satisfying it.
  bool wait_for_stdout(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(out_) || closed_; }) && pred(out_);
  }

  // The exit status (-1 for a signal); collects what is left of the output.
  int wait() {
    if (!reaped_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  void collect(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (pollfd& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        const ssize_t n = ::read(p.fd, buf, sizeof buf);
        std::lock_guard lock(mutex_);
        if (n > 0) {
          (p.fd == out_fd ? out_ : err_).append(buf, size_t(n));
        } else {
          ::close(p.fd);
          p.fd = -1;
          --open_fds;
        }
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool closed_ = false;
};

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// A temporary root with every path variable of the runtime pointing into it, set in this
// process (each test runs in a process of its own) and so inherited by the tools and the
// daemon they start. The daemon is stopped, and waited for, at the end.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("VIMO_RUNTIME_ROOT", (root() / "rt").string());
    env_.set("VIMO_RUNTIME_SOCKET_DIR", (root() / "s").string());
    env_.set("HOME", (root() / "home").string());
    env_.set("VIMO_STORAGE_DEFAULT_ROOT", (root() / "st").string());
    env_.set("ZDOTDIR", (root() / "zdot").string());
    env_.set("NO_COLOR", "1");
    for (const char* name : {"VIMO_PROFILE", "VIMO_RUNTIME_SOCKET", "VIMO_RUNTIME_ID", "VIMO_STORAGE_ROOT",
                             "VIMO_SESSION_ID", "VIMO_ENGINE", "VIMO_PROJECT_ROOT", "VIMO_PROJECT_NAME",
                             "VIMO_TEAM_NAME", "VIMO_IPC_ROOT", "SPDLOG_LEVEL", "TMPDIR"})
      env_.unset(name);
    fs::create_directories(root() / "zdot");
  }

  void TearDown() override { stop_daemon(); }

  const fs::path& root() const { return dir_.path(); }
  fs::path socket_path(const std::string& profile = "cli") const { return root() / "s" / (profile + ".sock"); }
  fs::path profile_dir(const std::string& profile = "cli") const { return root() / "rt" / "profiles" / profile; }

  static std::string tool(const std::string& name) { return (bin_dir() / name).string(); }

  ToolRun run(std::vector<std::string> argv, const EnvChanges& env = {}, const fs::path& cwd = {}) {
    argv[0] = tool(argv[0]);
    Process p(argv, env, cwd);
    const int status = p.wait();
    return {status, p.out(), p.err()};
  }

  std::unique_ptr<Process> start(std::vector<std::string> argv, const EnvChanges& env = {}) {
    argv[0] = tool(argv[0]);
    return std::make_unique<Process>(argv, env);
  }

  // One request to the profile's daemon, which must be running.
  json::Value call(std::string_view kind, json::Value payload = json::Value::object(),
                   const std::string& profile = "cli") {
    const auto response = runtime::client::RuntimeClient::create(profile).call(kind, std::move(payload));
    return response.data ? *response.data : json::Value();
  }

  // Starts the daemon through a tool, as users do.
  void start_daemon() { ASSERT_EQ(run({"vimo-list"}).status, 0); }

  // A live `cat` session with this title; its id.
  std::string spawn_cat(const std::string& title) {
    const json::Value data =
        call("session.spawn", {{"engine", "raw"}, {"command", "cat"}, {"title", title}, {"cwd", root().string()}});
    return data.at("session").at("id").get<std::string>();
  }

  // Asks the daemon to stop and waits until it has let go of its profile lock.
  void stop_daemon(const std::string& profile = "cli") {
    if (!fs::exists(socket_path(profile))) return;
    try {
      call("daemon.shutdown", json::Value::object(), profile);
    } catch (const std::exception&) {
    }
    wait_for_daemon_exit(profile);
  }

  void wait_for_daemon_exit(const std::string& profile = "cli") {
    const fs::path lock = profile_dir(profile) / "vimod.lock";
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (int i = 0; i < 1000 && ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++i) std::this_thread::sleep_for(10ms);
    ::close(fd);
  }

  vimo::testing::TempDir dir_{"vst"};
  vimo::testing::ScopedEnv env_;
};

}  // namespace vimo::session_tools::testing
